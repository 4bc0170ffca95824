#pragma once

#include <sched.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrive::platform::llama {

// Threads that help the calling thread through jobs that share nothing, between two decodes: the
// replies generated together each draw their next tokens from their own logits, and one after
// another those draws (the whole vocabulary, once or twice a reply) would hold up every reply's
// next step by a fraction of one. Started on first use and kept, idle between runs. Each helper
// runs where a decoding thread of the pool runs (its core, or the lease's cores), which waits idle
// while the draws are made, so a run takes no core the decode did not have.
class HelperThreads {
public:
    HelperThreads() = default;
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Calls job(i) for every i below `count`, on this thread and on helpers, helper k on the CPUs
    // thread `alongside[k]` may run on: as many helpers as `alongside` names, at most `count` - 1.
    // Returns once every call has returned. `job` must not throw.
    void run(int count, const std::vector<pid_t>& alongside, const std::function<void(int)>& job);

private:
    void help(std::size_t index);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> helpers_;
    std::vector<cpu_set_t> places_;  // where each helper is to run this round
    std::uint64_t round_ = 0;
    std::size_t wanted_ = 0;  // helpers 0 .. wanted_ - 1 take part in this round
    int busy_ = 0;            // helpers in this round's jobs
    bool stopping_ = false;
    const std::function<void(int)>* job_ = nullptr;
    int count_ = 0;
    int next_ = 0;            // the next job to take
};

}  // namespace kestrive::platform::llama
