#include "platform/llama/engine/threads.h"

#include <algorithm>

#include "platform/llama/engine/core_leases.h"

namespace kestrive::platform::llama {

int physicalCoreCount() { return static_cast<int>(allowedCores().size()); }

int threadsWorthUsing(std::uint64_t weightBytes, int batchTokens, int cores) {
    // Provisional until measured.
    constexpr std::uint64_t kBytesPerThread = std::uint64_t(16) << 20;
    const bool batch = batchTokens >= 32;
    const std::uint64_t wanted = weightBytes < (std::uint64_t(4) << 20) ? 1 : batch ? cores : 1 + weightBytes / kBytesPerThread;
    return static_cast<int>(std::clamp<std::uint64_t>(wanted, 1, static_cast<std::uint64_t>(std::max(1, cores))));
}

}  // namespace kestrive::platform::llama
