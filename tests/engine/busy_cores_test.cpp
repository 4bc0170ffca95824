// Leaving out a leased core that another program keeps busy: the verdict on one look, the
// placement over a request's looks (with the machine's readings scripted), and the kernel's run
// delay, which the placement reads, on a real core shared with busy loops.

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/llama/engine/busy_cores.h"
#include "platform/llama/engine/core_leases.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;
namespace fs = std::filesystem;

TEST(BusyCores, AVerdictLeavesOutOnlyACoreWhoseThreadWaitedFarLongerThanTheOthers) {
    struct Case {
        const char* what;
        CoreLook look;
        int leaveOut;
        std::vector<int> takeBack;
    };
    const Case cases[] = {
        {"quiet cores", {{0.01, 0.02, 0.0, 0.01}, {}}, -1, {}},
        {"one core shared with a busy loop", {{0.02, 0.01, 0.48, 0.03}, {}}, 2, {}},
        {"work spread over every core", {{0.30, 0.28, 0.35, 0.31}, {}}, -1, {}},
        {"a little waiting, nothing taken", {{0.0, 0.15, 0.0, 0.0}, {}}, -1, {}},
        {"two cores, one taken", {{0.45, 0.02}, {}}, 0, {}},
        {"one core is never left out", {{0.9}, {}}, -1, {}},
        {"cores left out: one idle again, one still busy", {{0.0, 0.0}, {0.05, 0.97}}, -1, {0}},
        {"a core left out at a quarter busy stays out", {{0.0, 0.0}, {0.3}}, -1, {}},
    };
    for (const auto& c : cases) {
        const auto verdict = judgeCores(c.look);
        EXPECT_EQ(verdict.leaveOut, c.leaveOut) << c.what;
        EXPECT_EQ(verdict.takeBack, c.takeBack) << c.what;
    }
}

// A lease of four cores in a place of the test's own, with the machine scripted: a clock, each
// thread's run delay and each CPU's ticks, and where each thread was pinned.
class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrive-busy-cores-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        useLeasePlaceForTesting((root_ / "place").string());
        useMachineReadingsForTesting(MachineReadings{
            .now = [this] { return now_; },
            .runDelay = [this](pid_t tid) { return delay_[tid]; },
            .ticks =
                [this] {
                    std::vector<CpuTicks> all;
                    for (const auto& [cpu, ticks] : ticks_) all.push_back({cpu, ticks.first, ticks.second});
                    return all;
                },
            .pin = [this](pid_t tid, const Core& core) { pinned_[tid] = core.id; },
        });
    }
    void TearDown() override {
        useMachineReadingsForTesting(std::nullopt);
        useLeasePlaceForTesting("");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    CoreLease fourCores() {
        auto lease = startLease();
        lease.cores.clear();
        for (int i = 0; i < 4; ++i) lease.cores.push_back(Core{900 + i, {1000 + i}});
        lease.held.assign(4, false);
        EXPECT_EQ(shareCores(lease, 4), 4);
        return lease;
    }

    // `ms` pass; each thread waits its share of them to run, and each CPU is busy its share.
    void pass(int ms, std::map<pid_t, double> waited, std::map<int, double> busy = {}) {
        now_ += std::int64_t(ms) * 1'000'000;
        for (auto& [tid, share] : waited) delay_[tid] += static_cast<std::int64_t>(share * ms * 1'000'000);
        for (int cpu = 1000; cpu < 1004; ++cpu) {
            const auto ticks = static_cast<std::uint64_t>(ms);
            ticks_[cpu].first += static_cast<std::uint64_t>((1.0 - busy[cpu]) * static_cast<double>(ticks));
            ticks_[cpu].second += ticks;
        }
    }

    // A request that finds core 902 taken by another program and leaves it out.
    void leaveOut902(const CoreLease& lease) {
        ThreadPlacement placement;
        placement.workers = {101, 102, 103};
        ASSERT_EQ(placeThreads(placement, lease, 4), 4);
        pass(25, {{self_, 0.01}, {101, 0.02}, {102, 0.5}, {103, 0.01}}, {{1002, 1.0}});
        ASSERT_EQ(placeThreads(placement, lease, 4), 3);
        ASSERT_EQ(placement.placedOn, (std::vector<int>{900, 901, 903}));
    }

    std::vector<int> coresOf(const std::vector<pid_t>& threads) {
        std::vector<int> cores;
        for (const pid_t tid : threads) cores.push_back(pinned_[tid]);
        return cores;
    }

    fs::path root_;
    std::int64_t now_ = 1'000'000'000;
    std::map<pid_t, std::int64_t> delay_;
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> ticks_;
    std::map<pid_t, int> pinned_;
    const pid_t self_ = static_cast<pid_t>(syscall(SYS_gettid));
};

TEST_F(Placement, ABusyCoreIsLeftOutWithinALookAndTakenBackOnceIdle) {
    auto lease = fourCores();
    ThreadPlacement placement;
    placement.workers = {101, 102, 103};
    ASSERT_EQ(placeThreads(placement, lease, 4), 4);
    EXPECT_EQ(coresOf({self_, 101, 102, 103}), (std::vector<int>{900, 901, 902, 903}));

    // Quiet: nothing changes, look after look.
    for (int step = 0; step < 5; ++step) {
        pass(25, {{self_, 0.01}, {101, 0.02}, {102, 0.01}, {103, 0.0}});
        EXPECT_EQ(placeThreads(placement, lease, 4), 4);
    }
    // Another program takes core 902: its thread waits half the time. The next look leaves it out
    // and the first three threads decode on the other three cores.
    pass(25, {{self_, 0.01}, {101, 0.02}, {102, 0.5}, {103, 0.01}}, {{1002, 1.0}});
    EXPECT_EQ(placeThreads(placement, lease, 4), 3);
    EXPECT_EQ(placement.placedOn, (std::vector<int>{900, 901, 903}));
    EXPECT_EQ(coresOf({self_, 101, 102}), (std::vector<int>{900, 901, 903}));
    EXPECT_EQ(placement.coresLeftOut, 1);
    EXPECT_EQ(heldCores(lease), 4) << "the lease keeps the core, so that no other request lands on it";

    // While the program runs there the core stays out.
    for (int step = 0; step < 20; ++step) {
        pass(25, {{self_, 0.01}, {101, 0.01}, {102, 0.01}}, {{1002, 1.0}});
        EXPECT_EQ(placeThreads(placement, lease, 4), 3) << step;
    }
    // It ends: within a look at the core left out (a quarter of a second), the core is back.
    int back = -1;
    for (int step = 0; step < 30 && back < 0; ++step) {
        pass(25, {{self_, 0.01}, {101, 0.01}, {102, 0.01}}, {{1002, 0.02}});
        if (placeThreads(placement, lease, 4) == 4) back = step;
    }
    EXPECT_GE(back, 0);
    EXPECT_LE(back, 20);
    EXPECT_EQ(coresOf({self_, 101, 102, 103}), (std::vector<int>{900, 901, 902, 903}));
    EXPECT_TRUE(coreNote(lease, 902).empty()) << "a core back in use keeps no note: its ticks count this request too";
}

TEST_F(Placement, ACoreTurningBusyStopsADecodeInFlightOnceAndARequestRightAfterStartsWithoutIt) {
    auto lease = fourCores();
    {
        ThreadPlacement placement;
        placement.workers = {101, 102, 103};
        ASSERT_EQ(placeThreads(placement, lease, 4), 4);
        pass(5, {{101, 0.9}});
        EXPECT_FALSE(coreTurnedBusy(placement)) << "too short a window to tell";
        pass(15, {{self_, 0.0}, {101, 0.6}, {102, 0.01}, {103, 0.0}}, {{1001, 1.0}, {1002, 1.0}});
        EXPECT_TRUE(coreTurnedBusy(placement));
        EXPECT_EQ(placeThreads(placement, lease, 4), 3) << "done again without it";
        EXPECT_EQ(placement.placedOn, (std::vector<int>{900, 902, 903}));
        pass(25, {{self_, 0.0}, {101, 0.01}, {102, 0.01}}, {{1001, 1.0}, {1002, 1.0}});
        EXPECT_FALSE(coreTurnedBusy(placement));
    }
    // The next request of the process, right after, starts without the core.
    pass(50, {}, {{1001, 1.0}});
    {
        ThreadPlacement next;
        next.workers = {201, 202, 203};
        EXPECT_EQ(placeThreads(next, lease, 4), 3);
        EXPECT_EQ(next.placedOn, (std::vector<int>{900, 902, 903}));
    }
    // A request in between ran on the core (on it alone: its threads were not placed), so the ticks
    // since no longer tell other programs' use: the next request starts on every core, and its
    // first look, sooner than the others, finds the core still taken.
    {
        ThreadPlacement between;
        between.workers = {201, 202, 203};
        EXPECT_EQ(placeThreads(between, lease, 1), 1);
    }
    pass(300, {}, {{1001, 1.0}});
    ThreadPlacement later;
    later.workers = {301, 302, 303};
    EXPECT_EQ(placeThreads(later, lease, 4), 4);
    pass(10, {{self_, 0.0}, {301, 0.5}, {302, 0.0}, {303, 0.0}});
    EXPECT_TRUE(coreTurnedBusy(later));
    EXPECT_EQ(placeThreads(later, lease, 4), 3);
}

// A host's requests come spaced, and the program keeping a core busy (its own video encoder) runs
// on between them: the next request starts without the core while it stayed busy, however long the
// gap, and on every core once it was idle.
TEST_F(Placement, ACoreLeftOutStaysOutForTheNextRequestWhileItStaysBusyAndComesBackIdle) {
    struct Case {
        const char* what;
        int gapMs;
        double busy;  // the share of core 902 that the other program used in the gap
        std::vector<int> placedOn;
    };
    const std::vector<int> without{900, 901, 903};
    const std::vector<int> every{900, 901, 902, 903};
    const Case cases[] = {
        {"right after, still busy", 50, 1.0, without},
        {"half a second after, still busy", 500, 1.0, without},
        {"five minutes after, still busy", 300'000, 1.0, without},
        {"a video encoder's share of it", 500, 0.6, without},
        {"a quarter of it", 500, 0.3, without},
        {"idle", 500, 0.0, every},
        {"a little used", 500, 0.1, every},
        {"five minutes idle", 300'000, 0.02, every},
        {"too soon to tell", 5, 0.0, without},
    };
    int place = 0;
    for (const auto& c : cases) {
        useLeasePlaceForTesting((root_ / ("place" + std::to_string(place++))).string());
        auto lease = fourCores();
        leaveOut902(lease);
        pass(c.gapMs, {}, {{1002, c.busy}});
        ThreadPlacement next;
        next.workers = {201, 202, 203};
        EXPECT_EQ(placeThreads(next, lease, 4), static_cast<int>(c.placedOn.size())) << c.what;
        EXPECT_EQ(next.placedOn, c.placedOn) << c.what;
        const std::vector<pid_t> threads{self_, 201, 202, 203};
        EXPECT_EQ(coresOf({threads.begin(), threads.begin() + static_cast<std::ptrdiff_t>(c.placedOn.size())}), c.placedOn)
            << c.what << ": where the threads decode";
    }
}

// The note lives in the lease place, not in the process: a request killed with the core left out
// (kill -9, nothing of it run after) leaves it out for the next request of another process.
TEST_F(Placement, AnotherProcessStartsWithoutTheCoreAKilledRequestLeftOut) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lease = fourCores();
        leaveOut902(lease);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The same 25 ms on this side of the fork, so that the clocks agree, then the gap.
    pass(25, {}, {{1002, 1.0}});
    pass(500, {}, {{1002, 1.0}});
    auto lease = fourCores();
    ThreadPlacement next;
    next.workers = {201, 202, 203};
    EXPECT_EQ(placeThreads(next, lease, 4), 3);
    EXPECT_EQ(next.placedOn, (std::vector<int>{900, 901, 903}));
    EXPECT_EQ(coresOf({self_, 201, 202}), (std::vector<int>{900, 901, 903}));
}

TEST_F(Placement, AnUnleasedRequestOrOneOnASingleCoreIsLeftAsItIs) {
    auto lease = fourCores();
    ThreadPlacement placement;
    placement.workers = {101, 102, 103};
    EXPECT_EQ(placeThreads(placement, lease, 1), 1);
    lease.stranded = true;
    EXPECT_EQ(placeThreads(placement, lease, 4), 4);
    CoreLease unleased;
    unleased.cores = lease.cores;
    unleased.held.assign(4, false);
    EXPECT_EQ(placeThreads(placement, unleased, 4), 4);
    EXPECT_TRUE(pinned_.empty()) << "no thread was pinned";
}

// What the placement reads on a real machine: a thread on a CPU it shares with three busy loops
// waits for most of the time it wants to run; a thread alone there would wait almost none.
TEST(BusyCoresOnThisMachine, AThreadSharingItsCpuWithBusyLoopsWaitsMostOfTheTime) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    if (threadRunDelayNs(self) < 0) GTEST_SKIP() << "not on this machine: this kernel keeps no run delays";
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::vector<pid_t> loops;
    for (int i = 0; i < 3; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            sched_setaffinity(0, sizeof one, &one);
            for (;;) {
            }
        }
        loops.push_back(child);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto waitedBefore = threadRunDelayNs(self);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double waited = static_cast<double>(threadRunDelayNs(self) - waitedBefore) / 1e9;
    for (const pid_t loop : loops) {
        kill(loop, SIGKILL);
        waitpid(loop, nullptr, 0);
    }
    sched_setaffinity(0, sizeof before, &before);
    EXPECT_GT(waited / wall, 0.4) << "waited " << waited << " s of " << wall << " s";
}

}  // namespace
}  // namespace kestrive::engine_test
