#include "platform/llama/engine/thread_room.h"

#include <pthread.h>

#include <condition_variable>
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

}  // namespace

int threadsThatCanStart(int wanted) {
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
