#include "platform/llama/engine/core_leases.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace kestrive::platform::llama {
namespace {

// The requests file: one record per place (arrival time, wanted cores, the cores its process may
// run on, as a bit per core id), its first byte locked by the request that holds the place. More
// places than requests ever run at once; a request that finds none runs unleased.
constexpr int kPlaces = 256;
constexpr off_t kPlaceBytes = 256;
constexpr int kMaskBytes = 128;
constexpr int kMaskCores = kMaskBytes * 8;
// The notes file: one record per core id (a count of words, then the words).
constexpr off_t kNoteBytes = (1 + kCoreNoteWords) * sizeof(std::uint64_t);

// Often enough that a request arriving waits at most a few milliseconds past the token it arrives
// in; rarely enough that looking (a few system calls) costs nothing beside a token.
constexpr std::int64_t kLookEveryNs = 5'000'000;
// A request that holds no core looks this often for its turn. A look is some twenty system calls,
// about 0.1 ms here: every 2 ms, four waiting requests took 7% of each running one's core and made
// eight requests on four cores about 5% slower.
constexpr std::int64_t kWaitStepNs = 10'000'000;
// The longest wait between two looks, for a request with many before it.
constexpr std::int64_t kLongestWaitStepNs = 200'000'000;

std::string placeForTesting;

std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Arrival times are compared between processes that may sit in different time namespaces, which
// offset the monotonic clocks but not this one.
std::uint64_t wallClockNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
}

bool readNumber(const std::string& path, long& value) {
    std::ifstream file(path);
    return static_cast<bool>(file >> value);
}

// Opened once per process and never closed while a lease may be held: closing any descriptor of
// a file drops every POSIX lock the process holds on it.
struct LeaseFiles {
    std::string place;
    int cores = -1;
    int requests = -1;
    int notes = -1;  // without it the leases work as well, knowing less
    bool tried = false;
};

LeaseFiles& leaseFiles() {
    static LeaseFiles files;
    return files;
}

int openLeaseFile(int folder, const char* name) {
    const int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat file{};
    // O_NOFOLLOW keeps a symlink out; a hard link would have the records written through into
    // whatever file it shares, so a file with other names is refused alike.
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid() || file.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Another user's folder, or one that others may write to, could be used to hold up this user's
// requests: such a place is not used at all.
bool openLeaseFiles() {
    auto& files = leaseFiles();
    const auto place = leasePlace();
    if (files.tried && files.place == place) return files.cores >= 0;
    if (files.cores >= 0) close(files.cores);
    if (files.requests >= 0) close(files.requests);
    if (files.notes >= 0) close(files.notes);
    files = LeaseFiles{place, -1, -1, -1, true};

    mkdir(place.c_str(), 0700);
    const int folder = open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    struct stat info{};
    const bool private_ = fstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
                          (info.st_mode & 077) == 0;
    if (private_) {
        files.cores = openLeaseFile(folder, "cores");
        files.requests = openLeaseFile(folder, "requests");
        files.notes = openLeaseFile(folder, "notes");
    }
    close(folder);
    if (files.cores < 0 || files.requests < 0) {
        if (files.cores >= 0) close(files.cores);
        if (files.requests >= 0) close(files.requests);
        if (files.notes >= 0) close(files.notes);
        files.cores = files.requests = files.notes = -1;
        return false;
    }
    return true;
}

bool setByteLock(int fd, off_t at, short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

bool lockByte(int fd, off_t at) { return setByteLock(fd, at, F_WRLCK); }
void unlockByte(int fd, off_t at) { setByteLock(fd, at, F_UNLCK); }

// Every byte in [from, end) that other processes hold locked, with the holder's pid; a pid of 0 is
// a holder in a process namespace this one cannot see. Our own locks are not among them. The
// kernel merges one process's locks on adjacent bytes into one, so a lock found may span several.
std::vector<std::pair<off_t, pid_t>> othersLocks(int fd, off_t from, off_t end) {
    std::vector<std::pair<off_t, pid_t>> locks;
    while (from < end) {
        struct flock probe{};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = from;
        probe.l_len = end - from;
        if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) break;
        const off_t last = probe.l_len > 0 ? std::min(end, probe.l_start + probe.l_len) : end;
        for (off_t at = std::max(from, probe.l_start); at < last; ++at) locks.emplace_back(at, probe.l_pid);
        from = std::max(last, probe.l_start + 1);
    }
    return locks;
}

// A stopped request (SIGSTOP, a debugger) keeps its locks; it must not hold up the others for good.
bool isStopped(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state == 'T' || state == 't';
}

void writeClaim(const CoreLease& lease) {
    unsigned char record[kPlaceBytes] = {};
    const std::int64_t wanted = lease.wanted;
    std::memcpy(record, &lease.arrival, sizeof lease.arrival);
    std::memcpy(record + 8, &wanted, sizeof wanted);
    for (const auto& core : lease.cores)
        if (core.id >= 0 && core.id < kMaskCores) record[16 + core.id / 8] |= static_cast<unsigned char>(1u << (core.id % 8));
    // A failed write (a full filesystem) leaves an older record: the others see this request as
    // arrived earlier or later than it did, and the shares are a little off, nothing worse.
    (void)!pwrite(leaseFiles().requests, record, sizeof record, lease.slot * kPlaceBytes);
}

// Another request's claim, when it competes for any of `mine`: requests confined to other cores
// (taskset, cpusets) take nothing from this one's share.
std::optional<Claim> readClaim(int place, const std::vector<Core>& mine) {
    unsigned char record[kPlaceBytes] = {};
    Claim claim{UINT64_MAX, place, 1};
    if (pread(leaseFiles().requests, record, sizeof record, place * kPlaceBytes) != kPlaceBytes) return claim;
    std::int64_t wanted = 0;
    std::memcpy(&claim.arrival, record, sizeof claim.arrival);
    std::memcpy(&wanted, record + 8, sizeof wanted);
    claim.wanted = static_cast<int>(std::clamp<std::int64_t>(wanted, 1, 1 << 16));
    // A place just taken whose record is not written yet reads as the latest arrival, competing.
    if (claim.arrival == 0) {
        claim.arrival = UINT64_MAX;
        return claim;
    }
    for (const auto& core : mine)
        if (core.id >= kMaskCores || (record[16 + core.id / 8] >> (core.id % 8)) & 1u) return claim;
    return std::nullopt;
}

// This request's cores out of those its claim gets among the live ones. A request that holds no
// core and is stopped is left out: it would otherwise keep a share nobody uses.
int shareOf(const CoreLease& lease, const std::set<pid_t>& holders, std::size_t& ahead) {
    std::vector<Claim> claims{Claim{lease.arrival, lease.slot, lease.wanted}};
    for (const auto& [at, pid] : othersLocks(leaseFiles().requests, 0, kPlaces * kPlaceBytes)) {
        if (at % kPlaceBytes != 0 || (!holders.count(pid) && isStopped(pid))) continue;
        if (const auto claim = readClaim(static_cast<int>(at / kPlaceBytes), lease.cores)) claims.push_back(*claim);
    }
    std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
        return a.arrival != b.arrival ? a.arrival < b.arrival : a.slot < b.slot;
    });
    const auto shares = divideCores(static_cast<int>(lease.cores.size()), claims);
    for (std::size_t i = 0; i < claims.size(); ++i)
        if (claims[i].slot == lease.slot) {
            ahead = i;
            return shares[i];
        }
    ahead = claims.size();
    return 0;
}

// Every thread of this process on `cpus` (all of them: ggml's workers are started before the
// lease changes and cannot be told apart from here).
void confineThreads(const cpu_set_t& cpus) {
    const auto threads = processThreads();
    if (threads.empty()) sched_setaffinity(0, sizeof cpus, &cpus);
    for (const pid_t tid : threads) sched_setaffinity(tid, sizeof cpus, &cpus);
}

cpu_set_t cpusOf(const CoreLease& lease, bool heldOnly) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (std::size_t i = 0; i < lease.cores.size(); ++i)
        if (!heldOnly || lease.held[i])
            for (const int cpu : lease.cores[i].cpus) CPU_SET(cpu, &cpus);
    return cpus;
}

void handBackAll(CoreLease& lease) {
    for (std::size_t i = 0; i < lease.cores.size(); ++i)
        if (lease.held[i]) {
            unlockByte(leaseFiles().cores, lease.cores[i].id);
            lease.held[i] = false;
        }
}

}  // namespace

std::vector<pid_t> processThreads() {
    std::vector<pid_t> threads;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks))
            if (const pid_t tid = static_cast<pid_t>(std::atoi(task->d_name)); tid > 0) threads.push_back(tid);
        closedir(tasks);
    }
    std::sort(threads.begin(), threads.end());
    return threads;
}

std::vector<int> allowedCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    return cpus;
}

bool runOnCpus(const std::vector<int>& cpus) {
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    for (const int cpu : cpus) {
        if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
        CPU_SET(cpu, &wanted);
    }
    // Tried on this thread first: the kernel refuses a set with no CPU it may use (offline, or
    // outside the process's cpuset), and then nothing has moved.
    if (cpus.empty() || sched_setaffinity(0, sizeof wanted, &wanted) != 0) return false;
    confineThreads(wanted);
    return true;
}

std::vector<Core> allowedCores() {
    std::vector<int> cpus = allowedCpus();
    if (cpus.empty())
        for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu)
            cpus.push_back(static_cast<int>(cpu));

    // Core ids repeat across sockets, so a core is its package and core id together; the first
    // CPU found of each (the lowest) names it.
    std::map<std::pair<long, long>, Core> byTopology;
    for (const int cpu : cpus) {
        const auto topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0;
        long core = 0;
        if (!readNumber(topology + "physical_package_id", package) || !readNumber(topology + "core_id", core)) {
            std::vector<Core> each;
            for (const int one : cpus) each.push_back(Core{one, {one}});
            return each;
        }
        auto& entry = byTopology[{package, core}];
        if (entry.cpus.empty()) entry.id = cpu;
        entry.cpus.push_back(cpu);
    }
    std::vector<Core> cores;
    for (auto& [key, core] : byTopology) cores.push_back(std::move(core));
    std::sort(cores.begin(), cores.end(), [](const Core& a, const Core& b) { return a.id < b.id; });
    if (cores.empty()) cores.push_back(Core{0, {0}});
    return cores;
}

std::vector<int> divideCores(int cores, const std::vector<Claim>& claims) {
    std::vector<int> shares(claims.size(), 0);
    for (bool gave = true; cores > 0 && gave;) {
        gave = false;
        for (std::size_t i = 0; i < claims.size() && cores > 0; ++i)
            if (shares[i] < claims[i].wanted) {
                ++shares[i];
                --cores;
                gave = true;
            }
    }
    return shares;
}

CoreLease::CoreLease(CoreLease&& other) noexcept
    : cores(std::move(other.cores)),
      held(std::move(other.held)),
      slot(std::exchange(other.slot, -1)),
      arrival(other.arrival),
      wanted(other.wanted),
      nextLook(other.nextLook),
      stranded(other.stranded),
      confinements(other.confinements) {}

CoreLease::~CoreLease() {
    if (slot < 0) return;
    handBackAll(*this);
    // Back on every allowed CPU: a test process goes on to other work after the request.
    confineThreads(cpusOf(*this, false));
    unlockByte(leaseFiles().requests, slot * kPlaceBytes);
}

CoreLease startLease() {
    CoreLease lease;
    lease.cores = allowedCores();
    lease.held.assign(lease.cores.size(), false);
    if (!openLeaseFiles()) return lease;
    for (int place = 0; place < kPlaces; ++place)
        if (lockByte(leaseFiles().requests, place * kPlaceBytes)) {
            lease.slot = place;
            break;
        }
    if (lease.slot < 0) return lease;
    lease.arrival = wallClockNs();
    lease.wanted = 1;
    writeClaim(lease);
    return lease;
}

int heldCores(const CoreLease& lease) {
    return static_cast<int>(std::count(lease.held.begin(), lease.held.end(), true));
}

bool coresCameFree(CoreLease& lease) {
    if (lease.slot < 0) return false;
    const int held = heldCores(lease);
    if (held >= lease.wanted) return false;
    std::set<pid_t> holders;
    std::set<int> taken;
    for (const auto& [at, pid] : othersLocks(leaseFiles().cores, lease.cores.front().id, lease.cores.back().id + 1)) {
        holders.insert(pid);
        taken.insert(static_cast<int>(at));
    }
    std::size_t ahead = 0;
    if (shareOf(lease, holders, ahead) <= held) return false;
    for (std::size_t i = 0; i < lease.cores.size(); ++i)
        if (!lease.held[i] && !taken.count(lease.cores[i].id)) {
            lease.nextLook = 0;
            return true;
        }
    return false;
}

int shareCores(CoreLease& lease, int wanted) {
    wanted = std::clamp(wanted, 1, static_cast<int>(lease.cores.size()));
    if (lease.slot < 0) return wanted;

    const std::int64_t now = monotonicNs();
    const int before = heldCores(lease);
    if (wanted == lease.wanted && now < lease.nextLook && (before > 0 || lease.stranded))
        return lease.stranded ? 1 : before;
    if (wanted != lease.wanted) {
        lease.wanted = wanted;
        writeClaim(lease);
    }
    lease.nextLook = now + kLookEveryNs;

    const int coresFd = leaseFiles().cores;
    const auto changedFrom = lease.held;
    for (;;) {
        std::set<pid_t> holders;
        std::map<int, pid_t> holderOfCore;
        for (const auto& [at, pid] : othersLocks(coresFd, lease.cores.front().id, lease.cores.back().id + 1)) {
            holders.insert(pid);
            holderOfCore[static_cast<int>(at)] = pid;
        }
        std::size_t ahead = 0;
        const int share = shareOf(lease, holders, ahead);

        // Cores beyond the share go back first, the last taken first; then free ones are taken.
        int held = heldCores(lease);
        for (std::size_t i = lease.cores.size(); i-- > 0 && held > share;)
            if (lease.held[i]) {
                unlockByte(coresFd, lease.cores[i].id);
                lease.held[i] = false;
                --held;
            }
        for (std::size_t i = 0; i < lease.cores.size() && held < share; ++i)
            if (!lease.held[i] && !holderOfCore.count(lease.cores[i].id) && lockByte(coresFd, lease.cores[i].id)) {
                lease.held[i] = true;
                ++held;
            }

        if (held > 0) {
            const bool wasStranded = std::exchange(lease.stranded, false);
            if (wasStranded || lease.held != changedFrom) {
                const auto cpus = cpusOf(lease, true);
                confineThreads(cpus);
                ++lease.confinements;
            }
            return held;
        }
        // Nothing free for this request's turn: when every core it could use is held by stopped
        // processes, waiting could last for ever, so it runs on one thread beside them.
        bool allStopped = true;
        for (const auto& core : lease.cores) {
            const auto holder = holderOfCore.find(core.id);
            if (holder == holderOfCore.end() || !isStopped(holder->second)) {
                allStopped = false;
                break;
            }
        }
        if (allStopped) {
            if (!lease.stranded) {
                confineThreads(cpusOf(lease, false));
                ++lease.confinements;
            }
            lease.stranded = true;
            return 1;
        }
        // One far back in line looks less often: each look reads every other request's claim, and
        // 200 requests at once looking every 10 ms kept the cores from those they waited for.
        const auto rounds = ahead / std::max<std::size_t>(lease.cores.size(), 1);
        timespec step{0, static_cast<long>(std::min<std::int64_t>(kWaitStepNs * static_cast<std::int64_t>(1 + rounds), kLongestWaitStepNs))};
        nanosleep(&step, nullptr);
    }
}

namespace {

bool holdsCore(const CoreLease& lease, int coreId) {
    if (lease.slot < 0 || leaseFiles().notes < 0 || coreId < 0 || coreId >= kMaskCores) return false;
    for (std::size_t i = 0; i < lease.cores.size(); ++i)
        if (lease.cores[i].id == coreId) return lease.held[i];
    return false;
}

}  // namespace

void leaveCoreNote(const CoreLease& lease, int coreId, const std::vector<std::uint64_t>& words) {
    if (!holdsCore(lease, coreId) || words.size() > kCoreNoteWords) return;
    std::uint64_t record[1 + kCoreNoteWords] = {words.size()};
    std::copy(words.begin(), words.end(), record + 1);
    // A failed write leaves the note before it: the next holder leaves the core out a little longer
    // or shorter, nothing worse.
    (void)!pwrite(leaseFiles().notes, record, sizeof record, coreId * kNoteBytes);
}

std::vector<std::uint64_t> coreNote(const CoreLease& lease, int coreId) {
    if (!holdsCore(lease, coreId)) return {};
    std::uint64_t record[1 + kCoreNoteWords] = {};
    if (pread(leaseFiles().notes, record, sizeof record, coreId * kNoteBytes) != kNoteBytes || record[0] > kCoreNoteWords)
        return {};
    return std::vector<std::uint64_t>(record + 1, record + 1 + record[0]);
}

std::string leasePlace() {
    if (!placeForTesting.empty()) return placeForTesting;
    return "/tmp/kestrive-" + std::to_string(geteuid());
}

void useLeasePlaceForTesting(const std::string& folder) {
    placeForTesting = folder;
    leaseFiles().tried = false;
}

}  // namespace kestrive::platform::llama
