// How requests running at once share the cores: the division rule, and leases between real
// processes (forked here) in a lease place of the test's own.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/llama/engine/core_leases.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;
namespace fs = std::filesystem;

TEST(CoreLeases, DivideTheCoresInTurnsByArrival) {
    const struct {
        const char* what;
        int cores;
        std::vector<int> wanted;  // by arrival
        std::vector<int> shares;
    } cases[] = {
        {"alone", 4, {4}, {4}},
        {"two halve them", 4, {4, 4}, {2, 2}},
        {"an odd core goes to the earlier", 5, {4, 4}, {3, 2}},
        {"four on four", 4, {4, 4, 4, 4}, {1, 1, 1, 1}},
        {"more requests than cores: the latest wait", 2, {4, 4, 4}, {1, 1, 0}},
        {"what one cannot use goes to the others", 8, {1, 8, 8}, {1, 4, 3}},
        {"nobody gets more than it wants", 8, {2, 1}, {2, 1}},
        {"no cores", 0, {4}, {0}},
    };
    for (const auto& c : cases) {
        std::vector<Claim> claims;
        for (std::size_t i = 0; i < c.wanted.size(); ++i)
            claims.push_back(Claim{i + 1, static_cast<int>(i), c.wanted[i]});
        EXPECT_EQ(divideCores(c.cores, claims), c.shares) << c.what;
    }
}

// A lease place of the test's own, and leases that see made-up cores (ids no CPU here has), so
// that what the test shows does not depend on the cores of the machine that runs it. Confining
// threads to them changes nothing: each stands on the CPU the test runs on.
class Leases : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrive-leases-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        place_ = root_ / "place";
        useLeasePlaceForTesting(place_);
    }
    void TearDown() override {
        useLeasePlaceForTesting("");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static CoreLease leaseOnCores(int first, int count) {
        auto lease = startLease();
        lease.cores.clear();
        for (int i = 0; i < count; ++i) lease.cores.push_back(Core{first + i, {sched_getcpu()}});
        lease.held.assign(count, false);
        return lease;
    }
    static CoreLease leaseOnFourCores() { return leaseOnCores(900, 4); }

    // A child process that leases the four cores as it would alone, writes one byte to the pipe,
    // then keeps looking (as between tokens) until it is killed, or until `exitAfterMs` when set,
    // writing a second byte just before it exits.
    pid_t holder(int pipeOut, int exitAfterMs = 0, int firstCore = 900, int cores = 4) {
        const pid_t child = fork();
        if (child == 0) {
            auto lease = leaseOnCores(firstCore, cores);
            const bool alone = shareCores(lease, cores) == cores;
            const char ready = alone ? 'r' : 'x';
            (void)!write(pipeOut, &ready, 1);
            const auto start = std::chrono::steady_clock::now();
            for (;;) {
                shareCores(lease, cores);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (exitAfterMs && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(exitAfterMs)) {
                    (void)!write(pipeOut, "d", 1);
                    _exit(0);
                }
            }
        }
        return child;
    }

    static char readByte(int fd) {
        char byte = 0;
        return read(fd, &byte, 1) == 1 ? byte : '?';
    }

    // Looks again until the lease holds `cores`, for at most `seconds`.
    static bool comesToHold(CoreLease& lease, int cores, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (shareCores(lease, 4) == cores && heldCores(lease) == cores) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    fs::path root_;
    fs::path place_;
};

TEST_F(Leases, ARequestArrivingTakesHalfAndAKilledHoldersCoresAreFreeAtOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = holder(fds[1]);
    ASSERT_EQ(readByte(fds[0]), 'r') << "the first request alone did not get all four cores";

    auto lease = leaseOnFourCores();
    ASSERT_GE(lease.slot, 0) << "the lease place was not usable";
    // Waits until the running request hands two back between its tokens.
    EXPECT_EQ(shareCores(lease, 4), 2);
    EXPECT_EQ(heldCores(lease), 2);
    EXPECT_FALSE(coresCameFree(lease)) << "the holder still has its two";

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A decode in flight asks, and stops: the answer takes nothing, the next look takes them up.
    EXPECT_TRUE(coresCameFree(lease));
    EXPECT_EQ(heldCores(lease), 2);
    EXPECT_TRUE(comesToHold(lease, 4, 10)) << "the killed holder's cores did not come free";
    EXPECT_FALSE(coresCameFree(lease)) << "it holds every core it wants";
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Leases, RequestsConfinedToOtherCoresTakeNothingFromEachOther) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = holder(fds[1], 0, 900, 2);
    ASSERT_EQ(readByte(fds[0]), 'r');
    auto lease = leaseOnCores(902, 2);
    EXPECT_EQ(shareCores(lease, 2), 2);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Leases, WithNoCoreFreeARequestWaitsItsTurn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t first = holder(fds[1], 300);
    ASSERT_EQ(readByte(fds[0]), 'r');

    // The first wants all four; a second arriving wants one, and gets its turn as the first hands
    // back a core: the first keeps three.
    auto lease = leaseOnFourCores();
    EXPECT_EQ(shareCores(lease, 1), 1);
    EXPECT_EQ(readByte(fds[0]), 'd') << "the first request ended before the second was given a core";
    waitpid(first, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Leases, AStoppedHolderHoldsUpNobodyForGood) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = holder(fds[1]);
    ASSERT_EQ(readByte(fds[0]), 'r');
    kill(child, SIGSTOP);

    // The stopped request keeps its four cores; this one runs on one thread beside it.
    auto lease = leaseOnFourCores();
    EXPECT_EQ(shareCores(lease, 4), 1);
    EXPECT_EQ(heldCores(lease), 0);
    EXPECT_TRUE(lease.stranded);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(comesToHold(lease, 4, 10));
    EXPECT_FALSE(lease.stranded);
    close(fds[0]);
    close(fds[1]);
}

void touch(const fs::path& file) { std::fclose(std::fopen(file.c_str(), "w")); }

fs::path privateFolder(const fs::path& folder) {
    fs::create_directory(folder);
    chmod(folder.c_str(), 0700);
    return folder;
}

TEST_F(Leases, AnUnusablePlaceLeavesTheRequestUnleasedOnEveryCore) {
    // Each makes a faulty place under the test's folder and returns it, or nothing where this
    // machine cannot make it.
    const struct {
        const char* what;
        std::optional<fs::path> (*make)(const fs::path& root);
    } cases[] = {
        {"a file where the folder should be", [](const fs::path& root) -> std::optional<fs::path> {
             touch(root / "place");
             return root / "place";
         }},
        {"a parent that is a file", [](const fs::path& root) -> std::optional<fs::path> {
             touch(root / "file");
             return root / "file" / "place";
         }},
        {"a symlink to a private folder elsewhere", [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory_symlink(privateFolder(root / "elsewhere"), root / "place");
             return root / "place";
         }},
        {"open to others", [](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directory(root / "place");
             chmod((root / "place").c_str(), 0777);
             return root / "place";
         }},
        {"a lease file that is a symlink", [](const fs::path& root) -> std::optional<fs::path> {
             touch(root / "target");
             fs::create_symlink(root / "target", privateFolder(root / "place") / "cores");
             return root / "place";
         }},
        {"a lease file that is a hard link", [](const fs::path& root) -> std::optional<fs::path> {
             touch(root / "target");
             fs::create_hard_link(root / "target", privateFolder(root / "place") / "requests");
             return root / "place";
         }},
        {"another user's", [](const fs::path& root) -> std::optional<fs::path> {
             const auto place = privateFolder(root / "place");
             if (chown(place.c_str(), 65534, 65534) != 0) return std::nullopt;  // not root
             return place;
         }},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
        const auto place = c.make(root_);
        if (!place) continue;
        useLeasePlaceForTesting(*place);
        auto lease = leaseOnFourCores();
        EXPECT_LT(lease.slot, 0) << c.what;
        EXPECT_EQ(shareCores(lease, 3), 3) << c.what;
        EXPECT_EQ(heldCores(lease), 0) << c.what;
        // Nothing is written through a link into a file of the user's elsewhere.
        if (fs::exists(root_ / "target")) EXPECT_EQ(fs::file_size(root_ / "target"), 0u) << c.what;
    }
}

}  // namespace
}  // namespace kestrive::engine_test
