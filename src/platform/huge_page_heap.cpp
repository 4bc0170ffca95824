#include "platform/huge_page_heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace kestrive::platform {

bool reserveHugePageHeap(std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    ::mallopt(M_MMAP_MAX, 0);
    // The pad is also what malloc keeps when it trims the heap's top: the space must outlive the
    // block below.
    ::mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
    // Where a block of this size lands now is where the allocations that follow will land.
    void* block = std::malloc(bytes);
    if (!block) return false;
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(block);
    return true;
}

}  // namespace kestrive::platform
