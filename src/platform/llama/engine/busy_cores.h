#pragma once

// Leased cores that other programs keep busy.
//
// Leases see only this user's own requests, while the host encodes video beside every request and
// its user works on the same machine. A decode's threads meet dozens of times in a token, so one
// thread on a core that it gets half of holds up every other thread at every meeting: one busy core
// of four made a request 1.75 times as slow. So each decoding thread runs pinned to a leased core
// of its own, and the kernel's count of how long each waited to run (its run delay) shows which
// core another program holds. That core is left out: the request decodes on the others, while it
// keeps the lease, and takes the core back once the core has been idle for a while. The thread
// count changes no number, so this changes no reply.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/llama/engine/core_leases.h"

namespace kestrive::platform::llama {

// What one look saw: for each core the threads run on, the share of the time since the last look
// that its thread waited to run; for each core left out, the share of it that other programs ran
// there (the most of its logical CPUs).
struct CoreLook {
    std::vector<double> waited;
    std::vector<double> busyLeftOut;
};

// What to do about it: a core in use to leave out (its index in `waited`, or -1), and the cores
// left out to take back (indices in `busyLeftOut`). A core is left out only when its thread waited
// much longer than the others' did, so work spread over every core (where leaving one out would
// only shift it) leaves them all in, and one core is always kept.
struct CoreVerdict {
    int leaveOut = -1;
    std::vector<int> takeBack;
};
CoreVerdict judgeCores(const CoreLook& look);

// Where one request's decoding threads run: each on a leased core of its own, busy ones left out.
// A core left out carries a note in the lease place (its CPUs' ticks when last looked at), and the
// next request to hold it, in this process or another, right after or much later, starts without it
// while other programs went on using a quarter of it or more. A request that runs on a core takes its
// note away first, so that the ticks since a note count other programs' use alone.
struct ThreadPlacement {
    std::vector<pid_t> workers;      // the pool's threads besides the decoding one, in pool order
    std::vector<int> placedOn;       // core ids, one per thread in pool order (the decoding one first)
    std::vector<pid_t> placedThreads;
    std::vector<std::int64_t> waitedAt;  // each placed thread's run delay at the last look, ns
    struct LeftOut {
        int core = 0;
        std::vector<std::uint64_t> ticks;  // its CPUs' idle and total ticks at the last look at it
    };
    std::vector<LeftOut> leftOut;
    std::int64_t lookedAt = 0;
    bool looked = false;  // since the threads were last pinned
    std::int64_t leftOutLookedAt = 0;
    std::uint64_t confinements = 0;  // the lease's count when the threads were pinned
    int coresLeftOut = 0;            // how many times a core was left out
    std::vector<int> noteRead;       // held cores whose note this request has read, since it holds them
};

// Idle and total ticks of a logical CPU, as /proc/stat counts them.
struct CpuTicks {
    int cpu = 0;
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};

// What a placement reads of the machine and does to it, so that a test can script a busy core.
struct MachineReadings {
    std::function<std::int64_t()> now;             // a monotonic clock, ns
    std::function<std::int64_t(pid_t)> runDelay;   // how long a thread of this process waited to run, ns
    std::function<std::vector<CpuTicks>()> ticks;  // every logical CPU's
    std::function<void(pid_t, const Core&)> pin;
};
void useMachineReadingsForTesting(std::optional<MachineReadings> readings);

// The kernel's run delay of a thread of this process (its schedstat), ns; -1 where it keeps none.
std::int64_t threadRunDelayNs(pid_t tid);

// The pool's threads: those started between the two lists.
std::vector<pid_t> startedBetween(const std::vector<pid_t>& before, const std::vector<pid_t>& after);

// The threads to decode the next batch on, out of the `held` cores the lease gives it now: each
// pinned to one of them, less the cores left out as busy. Looks again at most every few tens of
// milliseconds. An unleased or stranded request, or one on a single core, is left as it is.
int placeThreads(ThreadPlacement& placement, const CoreLease& lease, int held);

// Asked from inside a decode, on its first thread: whether a core in use has turned busy since the
// last look, in which case it is left out from the next placement on and the decode may be done
// again without it.
bool coreTurnedBusy(ThreadPlacement& placement);

}  // namespace kestrive::platform::llama
