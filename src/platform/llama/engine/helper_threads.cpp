#include "platform/llama/engine/helper_threads.h"

#include <algorithm>

namespace kestrive::platform::llama {

HelperThreads::~HelperThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& helper : helpers_) helper.join();
}

void HelperThreads::run(int count, const std::vector<pid_t>& alongside, const std::function<void(int)>& job) {
    const auto helpers = std::min<std::size_t>(alongside.size(), static_cast<std::size_t>(std::max(count - 1, 0)));
    if (helpers == 0) {
        for (int i = 0; i < count; ++i) job(i);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        places_.resize(std::max(places_.size(), helpers));
        for (std::size_t k = 0; k < helpers; ++k) {
            // A thread gone leaves its helper where it is.
            if (sched_getaffinity(alongside[k], sizeof(cpu_set_t), &places_[k]) != 0) CPU_ZERO(&places_[k]);
        }
        while (helpers_.size() < helpers) helpers_.emplace_back([this, k = helpers_.size()] { help(k); });
        job_ = &job;
        count_ = count;
        next_ = 0;
        wanted_ = helpers;
        ++round_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    // A helper that wakes only now finds the round closed and sleeps on: none reads `job` after
    // this returns.
    wanted_ = 0;
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
}

// Jobs take a few hundred microseconds each: taking them one at a time under the lock costs
// nothing that shows.
void HelperThreads::work() {
    for (;;) {
        int i;
        const std::function<void(int)>* job;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= count_) return;
            i = next_++;
            job = job_;
        }
        (*job)(i);
    }
}

void HelperThreads::help(std::size_t index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (round_ != seen && index < wanted_); });
        if (stopping_) return;
        seen = round_;
        ++busy_;
        const cpu_set_t place = places_[index];
        lock.unlock();
        // Each round: the lease may have confined every thread of the process since.
        if (CPU_COUNT(&place) > 0) sched_setaffinity(0, sizeof place, &place);
        work();
        lock.lock();
        if (--busy_ == 0) done_.notify_all();
    }
}

}  // namespace kestrive::platform::llama
