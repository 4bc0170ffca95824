#include "platform/llama/engine/threads.h"

#include <algorithm>

#include "platform/llama/engine/core_leases.h"

namespace kestrive::platform::llama {

int physicalCoreCount() { return static_cast<int>(allowedCores().size()); }

// Measured with engine-bench --threads on 4 cores of an 8-core EPYC (tokens/s at 1 and 4 threads):
//   stories260K (1 MiB, F32)   prompt 6800 -> 14600, token 1650 -> 2600, and far slower on cores
//                              that other work shares, where its short operations wait at every
//                              meeting of the threads;
//   a 19 MiB Q8_0 model         prompt 3700 -> 9100,  token 750 -> 1080;
//   135M shape (136 MiB, Q8_0)  prompt  300 -> 600,   token 100 -> 135;
//   0.5B shape (500 MiB, Q8_0)  prompt  115 -> 350,   token  39 -> 82.
// A prompt batch is compute-bound and gains from every core once the model is more than a few
// MiB; a single token reads every weight once, and more threads help it while each has enough of
// the weights to read (about 16 MiB) to outweigh meeting the others after every operation.
int threadsWorthUsing(std::uint64_t weightBytes, int batchTokens, int cores) {
    constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
    constexpr int kPromptLikeBatch = 32;
    std::uint64_t wanted = 1;
    if (weightBytes >= 8 * MiB) wanted = batchTokens >= kPromptLikeBatch ? UINT64_MAX : 1 + weightBytes / (16 * MiB);
    return static_cast<int>(std::clamp<std::uint64_t>(wanted, 1, static_cast<std::uint64_t>(std::max(1, cores))));
}

}  // namespace kestrive::platform::llama
