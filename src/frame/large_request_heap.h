#pragma once

#include <cstddef>

namespace kestrive {

// From this size on, a request's tree is large enough for page faults to dominate.
inline constexpr std::size_t kLargeRequestBytes = std::size_t(1) << 20;

// Backs the heap that the decoded request is about to fill with huge pages.
void prepareHeapForLargeRequest(std::size_t requestBytes);

}  // namespace kestrive
