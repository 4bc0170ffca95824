#pragma once

// The machine's cores shared out between the Kestrive requests of one user that run at once.
//
// Each request leases whole physical cores and decodes on one thread per leased core, confined to
// them. Between decodes it looks again: it hands back what is beyond its share when others wait
// and takes up cores that others freed. A lease is a POSIX record lock on one byte of a file in the
// user's own lease place, so the kernel ends it with its process however that ends, kill -9
// included; no daemon runs, nothing needs cleaning and no file grows.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrive::platform::llama {

// A physical core, known machine-wide by its lowest logical CPU, with the logical CPUs of it that
// this process may use (more than one where cores have hyper-threads).
struct Core {
    int id = 0;
    std::vector<int> cpus;
};

// The physical cores this process may run on (its affinity mask, read from the topology). Where a
// container hides the topology, every allowed logical CPU counts as a core.
std::vector<Core> allowedCores();

// One request's standing among the others: when it came and how many cores it could use now.
struct Claim {
    std::uint64_t arrival = 0;
    int slot = 0;
    int wanted = 0;
};

// How many of `cores` each claim gets, in the order given (earliest arrival first): one core each in
// turn to every claim that wants more, earliest first, until the cores run out. So with fewer cores
// than requests the earliest run and the rest wait their turn, and cores a request cannot use go
// to the others.
std::vector<int> divideCores(int cores, const std::vector<Claim>& claimsByArrival);

// A request's lease. Without a usable lease place (see leasePlace) it holds nothing and the
// request runs on every allowed core, as it would on a machine of its own.
struct CoreLease {
    std::vector<Core> cores;
    std::vector<bool> held;
    int slot = -1;
    std::uint64_t arrival = 0;
    int wanted = 0;
    std::int64_t nextLook = 0;
    // Cores taken by stopped processes left this request none: it runs on one thread, unconfined,
    // until a core comes free.
    bool stranded = false;
    // How many times its threads were confined anew: a placement of them within the cores
    // (busy_cores.h) is to be made again after each.
    std::uint64_t confinements = 0;

    CoreLease() = default;
    CoreLease(CoreLease&& other) noexcept;
    CoreLease& operator=(CoreLease&&) = delete;
    CoreLease(const CoreLease&) = delete;
    ~CoreLease();
};

// Takes a place among this user's requests. Never fails: any fault of the lease place (missing
// and not makeable, a symlink, a lease file with another name (a hard link), another owner, open to
// others, a full filesystem) gives an unleased request.
CoreLease startLease();

// The threads to decode the next batch on, `wanted` being the most that make this model faster
// for that batch. Looks again at most every few milliseconds, or at once when `wanted` changed:
// hands back cores beyond this request's share, takes free ones up to it, and while it holds none
// waits for its turn (in arrival order), except on cores that stopped processes hold. Threads of
// this process are confined to the leased cores whenever the set changes.
int shareCores(CoreLease& lease, int wanted);

// The cores it holds now.
int heldCores(const CoreLease& lease);

// Whether shareCores would now give this request more cores than it holds: its share has grown
// and a core of it is free. Takes and hands back nothing, so it may be asked in the middle of a
// decode, on the cores held for it; when it says yes, the next shareCores looks at once.
bool coresCameFree(CoreLease& lease);

// This process's threads now, in the order they were started (the kernel numbers them so).
std::vector<pid_t> processThreads();

// The logical CPUs this process may run on now (its affinity mask).
std::vector<int> allowedCpus();

// Moves every thread of this process onto `cpus`, as a process started with that affinity would
// run: false, changing nothing, when the list is empty or holds a CPU the system does not let it
// use.
bool runOnCpus(const std::vector<int>& cpus);

// A few words that the holder of a core leaves in the lease place for whoever holds it next, in
// this process or another (how busy other programs kept it: busy_cores.h); empty words take the
// note away. Only the holder of a core's lease reads or writes its note, so no two requests meet on
// one. A request without a usable lease place, or not holding the core, reads none and writes none.
constexpr std::size_t kCoreNoteWords = 15;
void leaveCoreNote(const CoreLease& lease, int coreId, const std::vector<std::uint64_t>& words);
std::vector<std::uint64_t> coreNote(const CoreLease& lease, int coreId);

// The folder of lease files: /tmp/kestrive-<uid>, which must be a directory of this user's own,
// open to no one else. Tests point it elsewhere (an empty path restores it).
std::string leasePlace();
void useLeasePlaceForTesting(const std::string& folder);

}  // namespace kestrive::platform::llama
