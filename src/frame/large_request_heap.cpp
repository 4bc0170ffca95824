#include "frame/large_request_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace kestrive {

void prepareHeapForLargeRequest(std::size_t requestBytes) {
    // A decoded request is a tree of many small allocations: a 10 MB activity log touches
    // about 30,000 fresh 4 KiB pages, and on a virtual machine those faults cost more than
    // the parse itself. The heap is grown once, far ahead, and marked for huge pages, so
    // the same tree takes a few dozen faults. Large strings stay in that heap too.
    // The decoded tree and the text written back from it take about ten times the
    // request's size; the allocator's setting tops out just under 2 GiB.
    const auto reserve = std::min<std::size_t>(16 * requestBytes, std::size_t(1) << 30);
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    ::mallopt(M_TOP_PAD, int(reserve));
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the allocator takes
    // A block bigger than the heap's free top makes the heap grow by the reserve now;
    // everything from the block to the break is then free space for the request.
    void* probe = std::malloc(kHugePage);
    const auto begin = (reinterpret_cast<std::uintptr_t>(probe) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(probe);
}

}  // namespace kestrive
