#pragma once

#include <cstddef>

namespace kestrive::platform {

// Grows the heap by `bytes` ahead of the allocations that are about to fill it, and marks that
// space for huge pages. On a virtual machine each first touch of a 4 KiB page costs microseconds:
// a decoded 10 MB request is 30,000 of them, and so is an 8192-token KV cache of a 135M model,
// which llama.cpp clears as it makes a context; a 2 MiB page costs barely more than a small one.
// Allocations then stay in the heap whatever their size: the cache is far beyond the size at which
// malloc would otherwise map fresh (4 KiB-paged) memory for it. Returns whether the heap has the
// room: false when a memory limit (ulimit -v, -d) leaves less.
bool reserveHugePageHeap(std::size_t bytes);

}  // namespace kestrive::platform
