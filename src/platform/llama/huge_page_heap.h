#pragma once

#include <cstddef>

namespace kestrive::platform::llama {

// Grows the heap by `bytes` ahead of the allocations that are about to fill it, and marks that
// space for huge pages. llama.cpp clears a context's KV cache as it makes it, touching every page
// at once; on a virtual machine each first touch of a 4 KiB page costs microseconds (an 8192-token
// cache of a 135M model is 46,000 of them, about half a second), and of a 2 MiB page barely more.
// Allocations then stay in the heap whatever their size: the cache is far beyond the size at which
// malloc would otherwise map fresh (4 KiB-paged) memory for it.
void reserveHugePageHeap(std::size_t bytes);

}  // namespace kestrive::platform::llama
