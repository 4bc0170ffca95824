#include "platform/llama/engine/thread_room.h"

#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

namespace kestrive::platform::llama {
namespace {

struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
};

void* waitForRelease(void* hold) {
    auto& state = *static_cast<Hold*>(hold);
    std::unique_lock lock(state.mutex);
    state.released.wait(lock, [&] { return state.done; });
    return nullptr;
}

bool limited(int resource, rlim_t& limit) {
    rlimit value{};
    if (getrlimit(resource, &value) != 0) return true;
    limit = value.rlim_cur;
    return limit != RLIM_INFINITY;
}

// Starting and ending the threads costs a request a millisecond or more, for nothing unless a limit
// could stop them: no address-space or data limit (thread stacks count against both), and a limit
// on processes above every thread the machine runs now (the fourth field of /proc/loadavg), which
// this user's are among.
bool roomIsCertain(int wanted) {
    rlim_t limit = 0;
    if (limited(RLIMIT_AS, limit) || limited(RLIMIT_DATA, limit)) return false;
    if (!limited(RLIMIT_NPROC, limit)) return true;
    std::ifstream loadavg("/proc/loadavg");
    double load = 0;
    char slash = 0;
    long running = 0;
    long threads = 0;
    if (!(loadavg >> load >> load >> load >> running >> slash >> threads) || slash != '/') return false;
    return static_cast<rlim_t>(threads) + static_cast<rlim_t>(wanted) < limit;
}

}  // namespace

int threadsThatCanStart(int wanted) {
    if (wanted <= 0) return 0;
    if (roomIsCertain(wanted)) return wanted;
    Hold hold;
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(wanted > 0 ? wanted : 0));
    // Alive together, as a pool's threads are, so that each counts against the limits.
    for (int i = 0; i < wanted; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, waitForRelease, &hold) != 0) break;
        started.push_back(thread);
    }
    {
        std::lock_guard lock(hold.mutex);
        hold.done = true;
    }
    hold.released.notify_all();
    for (const auto thread : started) pthread_join(thread, nullptr);
    return static_cast<int>(started.size());
}

}  // namespace kestrive::platform::llama
