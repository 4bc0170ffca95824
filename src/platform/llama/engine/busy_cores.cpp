#include "platform/llama/engine/busy_cores.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace kestrive::platform::llama {
namespace {

// A look is a few small reads per thread, every couple of tokens. Shorter windows would see the
// scheduler's own slices (a few milliseconds) rather than who holds the core.
constexpr std::int64_t kLookEveryNs = 20'000'000;
// The first look after the threads are pinned comes sooner, so that a prompt's batch is done again
// on the right cores after little work: half a window already shows a busy loop's share.
constexpr std::int64_t kFirstLookNs = 10'000'000;
// A core left out is looked at less often: the kernel counts its idle time in 10 ms ticks.
constexpr std::int64_t kLeftOutLookEveryNs = 250'000'000;

// A thread alone on its core waits well under a tenth of the time (the spin before it sleeps
// keeps it on the core between meetings); beside a busy loop of the same priority it waits about
// half.
constexpr double kTakenWaited = 0.2;
// ...and much longer than the threads beside it, which meet it at every operation.
constexpr double kTakenOverOthers = 2.0;
constexpr double kTakenMargin = 0.05;
// A core left out comes back once other programs use under this share of it.
constexpr double kFreedBusy = 0.25;
// A note this fresh (in /proc/stat's ticks, a hundredth of a second each) is too short a window to
// tell a share by: the core stays out as the note left it.
constexpr std::uint64_t kFewestNoteTicks = 10;

std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A small /proc file, whole; empty when it cannot be read.
std::string readSmall(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

}  // namespace

std::int64_t threadRunDelayNs(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
    const std::string text = readSmall(path);
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    if (std::sscanf(text.c_str(), "%llu %llu", &ran, &waited) != 2) return -1;
    return static_cast<std::int64_t>(waited);
}

namespace {

std::vector<CpuTicks> procStatTicks() {
    std::vector<CpuTicks> ticks;
    const std::string text = readSmall("/proc/stat");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        int cpu = -1;
        unsigned long long f[8] = {};
        if (text.compare(at, 3, "cpu") == 0 && at + 3 < end && text[at + 3] >= '0' && text[at + 3] <= '9' &&
            std::sscanf(text.c_str() + at + 3, "%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &f[0], &f[1], &f[2],
                        &f[3], &f[4], &f[5], &f[6], &f[7]) == 9) {
            std::uint64_t total = 0;
            for (const auto value : f) total += value;
            ticks.push_back(CpuTicks{cpu, f[3] + f[4], total});
        }
        at = end + 1;
    }
    return ticks;
}

// The idle and total ticks of each logical CPU of `core`, in turn.
std::vector<std::uint64_t> ticksOfCore(const std::vector<CpuTicks>& all, const Core& core) {
    std::vector<std::uint64_t> ticks;
    for (const int cpu : core.cpus) {
        const auto found = std::find_if(all.begin(), all.end(), [cpu](const CpuTicks& t) { return t.cpu == cpu; });
        ticks.push_back(found == all.end() ? 0 : found->idle);
        ticks.push_back(found == all.end() ? 0 : found->total);
    }
    return ticks;
}

// The most that anything used of any logical CPU of a core between two readings of its ticks;
// nothing of this request runs there, so all of it is other programs'.
double busyShare(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after) {
    double most = 0;
    for (std::size_t i = 0; i + 1 < before.size() && i + 1 < after.size(); i += 2) {
        const auto total = after[i + 1] - before[i + 1];
        if (total == 0) continue;
        const auto idle = after[i] - before[i];
        most = std::max(most, 1.0 - static_cast<double>(idle) / static_cast<double>(total));
    }
    return most;
}

pid_t thisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

const Core* coreById(const CoreLease& lease, int id) {
    for (const auto& core : lease.cores)
        if (core.id == id) return &core;
    return nullptr;
}

void pinToCore(pid_t tid, const Core& core) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : core.cpus) CPU_SET(cpu, &cpus);
    sched_setaffinity(tid, sizeof cpus, &cpus);
}

std::optional<MachineReadings> scripted;

std::int64_t nowNs() { return scripted ? scripted->now() : monotonicNs(); }
std::int64_t runDelayNs(pid_t tid) { return scripted ? scripted->runDelay(tid) : threadRunDelayNs(tid); }
std::vector<CpuTicks> cpuTicks() { return scripted ? scripted->ticks() : procStatTicks(); }
void pin(pid_t tid, const Core& core) { scripted ? scripted->pin(tid, core) : pinToCore(tid, core); }

// The share of the last window each placed thread waited to run; starts the next window.
std::vector<double> waitedShares(ThreadPlacement& placement, std::int64_t now) {
    std::vector<double> shares;
    const double window = static_cast<double>(std::max<std::int64_t>(now - placement.lookedAt, 1));
    for (std::size_t i = 0; i < placement.placedThreads.size(); ++i) {
        const std::int64_t delay = runDelayNs(placement.placedThreads[i]);
        const bool known = delay >= 0 && placement.waitedAt[i] >= 0;
        shares.push_back(known ? static_cast<double>(delay - placement.waitedAt[i]) / window : 0.0);
        placement.waitedAt[i] = delay;
    }
    placement.lookedAt = now;
    placement.looked = true;
    return shares;
}

// A core's note: each of its CPUs with that CPU's idle and total ticks.
std::vector<std::uint64_t> noteOf(const Core& core, const std::vector<std::uint64_t>& ticks) {
    std::vector<std::uint64_t> words;
    if (core.cpus.size() * 3 > kCoreNoteWords) return words;
    for (std::size_t i = 0; i < core.cpus.size(); ++i)
        words.insert(words.end(), {static_cast<std::uint64_t>(core.cpus[i]), ticks[2 * i], ticks[2 * i + 1]});
    return words;
}

// Whether other programs kept a core busy since its note: they used a quarter of it or more, or
// the note is too fresh to tell. A note of no CPU of it, or from before the ticks last started
// (a reboot), tells nothing.
bool stillBusy(const std::vector<std::uint64_t>& note, const Core& core, const std::vector<std::uint64_t>& ticks) {
    std::vector<std::uint64_t> before;
    std::vector<std::uint64_t> after;
    std::uint64_t longest = 0;
    for (std::size_t i = 0; i < core.cpus.size(); ++i)
        for (std::size_t at = 0; at + 2 < note.size(); at += 3)
            if (note[at] == static_cast<std::uint64_t>(core.cpus[i])) {
                if (ticks[2 * i] < note[at + 1] || ticks[2 * i + 1] < note[at + 2]) return false;
                before.insert(before.end(), {note[at + 1], note[at + 2]});
                after.insert(after.end(), {ticks[2 * i], ticks[2 * i + 1]});
                longest = std::max(longest, ticks[2 * i + 1] - note[at + 2]);
            }
    if (before.empty()) return false;
    return longest < kFewestNoteTicks || busyShare(before, after) >= kFreedBusy;
}

bool isLeftOut(const ThreadPlacement& placement, int id) {
    return std::any_of(placement.leftOut.begin(), placement.leftOut.end(),
                       [id](const ThreadPlacement::LeftOut& left) { return left.core == id; });
}

// How busy each core left out has been since it was last looked at (fully, while it has no
// reading yet, so that it is not taken back unseen); starts their next window, and leaves each a
// note of it for its next holder.
std::vector<double> leftOutBusy(ThreadPlacement& placement, const CoreLease& lease, std::int64_t now) {
    std::vector<double> busy;
    const auto all = cpuTicks();
    for (auto& left : placement.leftOut) {
        const Core& core = *coreById(lease, left.core);
        auto ticks = ticksOfCore(all, core);
        busy.push_back(left.ticks.empty() ? 1.0 : busyShare(left.ticks, ticks));
        leaveCoreNote(lease, left.core, noteOf(core, ticks));
        left.ticks = std::move(ticks);
    }
    placement.leftOutLookedAt = now;
    return busy;
}

// Reads the note of each core this request has come to hold since it last looked: a core that
// stayed busy since is left out from the start (with `placing`: the threads are to be pinned),
// and any other note is taken away, since this request's own threads may now run there.
void readNotes(ThreadPlacement& placement, const CoreLease& lease, const std::vector<int>& heldIds, bool placing,
               std::int64_t now) {
    std::erase_if(placement.noteRead,
                  [&](int id) { return std::find(heldIds.begin(), heldIds.end(), id) == heldIds.end(); });
    std::vector<CpuTicks> all;
    bool leftOutMore = false;
    for (const int id : heldIds) {
        if (std::find(placement.noteRead.begin(), placement.noteRead.end(), id) != placement.noteRead.end()) continue;
        placement.noteRead.push_back(id);
        const auto note = coreNote(lease, id);
        if (note.empty()) continue;
        if (all.empty()) all = cpuTicks();
        const Core& core = *coreById(lease, id);
        if (placing && stillBusy(note, core, ticksOfCore(all, core))) {
            if (!isLeftOut(placement, id)) placement.leftOut.push_back({id, {}});
            leftOutMore = true;
        } else {
            leaveCoreNote(lease, id, {});
        }
    }
    // Every core left out gets a reading now, for its first window in this request.
    if (leftOutMore) leftOutBusy(placement, lease, now);
}

}  // namespace

void useMachineReadingsForTesting(std::optional<MachineReadings> readings) { scripted = std::move(readings); }

CoreVerdict judgeCores(const CoreLook& look) {
    CoreVerdict verdict;
    const auto& waited = look.waited;
    if (waited.size() >= 2) {
        const auto worst = std::max_element(waited.begin(), waited.end());
        std::vector<double> others;
        for (auto it = waited.begin(); it != waited.end(); ++it)
            if (it != worst) others.push_back(*it);
        std::nth_element(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(others.size() / 2), others.end());
        const double usual = others[others.size() / 2];
        if (*worst >= kTakenWaited && *worst >= kTakenOverOthers * usual + kTakenMargin)
            verdict.leaveOut = static_cast<int>(worst - waited.begin());
    }
    for (std::size_t i = 0; i < look.busyLeftOut.size(); ++i)
        if (look.busyLeftOut[i] < kFreedBusy) verdict.takeBack.push_back(static_cast<int>(i));
    return verdict;
}

std::vector<pid_t> startedBetween(const std::vector<pid_t>& before, const std::vector<pid_t>& after) {
    std::vector<pid_t> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    return started;
}

int placeThreads(ThreadPlacement& placement, const CoreLease& lease, int held) {
    std::vector<int> heldIds;
    for (std::size_t i = 0; i < lease.cores.size(); ++i)
        if (lease.held[i]) heldIds.push_back(lease.cores[i].id);
    // A core handed back is no longer this request's to leave out.
    std::erase_if(placement.leftOut, [&](const ThreadPlacement::LeftOut& left) {
        return std::find(heldIds.begin(), heldIds.end(), left.core) == heldIds.end();
    });
    const std::int64_t now = nowNs();
    if (lease.slot < 0 || lease.stranded || held < 2 || placement.workers.size() + 1 < static_cast<std::size_t>(held)) {
        // The lease confines every thread itself whenever its cores change, so they may run on any
        // core held: none is left out, and none keeps a note.
        readNotes(placement, lease, heldIds, false, now);
        for (const auto& left : placement.leftOut) leaveCoreNote(lease, left.core, {});
        placement.leftOut.clear();
        placement.placedOn.clear();
        placement.placedThreads.clear();
        return held;
    }
    readNotes(placement, lease, heldIds, true, now);
    const bool placedAsBefore = !placement.placedOn.empty() && placement.confinements == lease.confinements;
    if (placedAsBefore && now - placement.lookedAt >= (placement.looked ? kLookEveryNs : kFirstLookNs)) {
        CoreLook look;
        look.waited = waitedShares(placement, now);
        if (!placement.leftOut.empty() && now - placement.leftOutLookedAt >= kLeftOutLookEveryNs)
            look.busyLeftOut = leftOutBusy(placement, lease, now);
        const CoreVerdict verdict = judgeCores(look);
        for (auto i = verdict.takeBack.rbegin(); i != verdict.takeBack.rend(); ++i) {
            leaveCoreNote(lease, placement.leftOut[static_cast<std::size_t>(*i)].core, {});
            placement.leftOut.erase(placement.leftOut.begin() + *i);
        }
        if (verdict.leaveOut >= 0) {
            placement.leftOut.push_back({placement.placedOn[static_cast<std::size_t>(verdict.leaveOut)], {}});
            ++placement.coresLeftOut;
        }
    }

    std::vector<int> use;
    for (const int id : heldIds)
        if (std::none_of(placement.leftOut.begin(), placement.leftOut.end(),
                         [id](const ThreadPlacement::LeftOut& left) { return left.core == id; }))
            use.push_back(id);
    if (use.empty()) {
        for (const auto& left : placement.leftOut) leaveCoreNote(lease, left.core, {});
        placement.leftOut.clear();
        use = heldIds;
    }
    if (placedAsBefore && use == placement.placedOn) return static_cast<int>(use.size());

    // Pinned anew: thread i of the pool on core i of those in use, the decoding thread first.
    placement.placedOn = use;
    placement.placedThreads.assign(1, thisThread());
    placement.placedThreads.insert(placement.placedThreads.end(), placement.workers.begin(),
                                   placement.workers.begin() + static_cast<std::ptrdiff_t>(use.size() - 1));
    for (std::size_t i = 0; i < use.size(); ++i) pin(placement.placedThreads[i], *coreById(lease, use[i]));
    placement.waitedAt.clear();
    for (const pid_t tid : placement.placedThreads) placement.waitedAt.push_back(runDelayNs(tid));
    placement.lookedAt = now;
    placement.looked = false;
    placement.confinements = lease.confinements;
    // A core just left out gets its first reading now: it comes back only after a window idle.
    if (std::any_of(placement.leftOut.begin(), placement.leftOut.end(),
                    [](const ThreadPlacement::LeftOut& left) { return left.ticks.empty(); }))
        leftOutBusy(placement, lease, now);
    return static_cast<int>(use.size());
}

bool coreTurnedBusy(ThreadPlacement& placement) {
    if (placement.placedOn.size() < 2) return false;
    const std::int64_t now = nowNs();
    if (now - placement.lookedAt < (placement.looked ? kLookEveryNs : kFirstLookNs)) return false;
    CoreLook look;
    look.waited = waitedShares(placement, now);
    const CoreVerdict verdict = judgeCores(look);
    if (verdict.leaveOut < 0) return false;
    // Its first reading is taken at the next placement, which pins the threads without it.
    placement.leftOut.push_back({placement.placedOn[static_cast<std::size_t>(verdict.leaveOut)], {}});
    ++placement.coresLeftOut;
    return true;
}

}  // namespace kestrive::platform::llama
