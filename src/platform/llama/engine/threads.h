#pragma once

#include <cstdint>

namespace kestrive::platform::llama {

// Physical cores this process may run on: one thread per core is what decoding scales with,
// while hyper-threads only contend for the same arithmetic units.
int physicalCoreCount();

// Threads worth giving a model whose weights take `weightBytes`, on `cores` physical cores.
// ggml's workers meet at a spinning barrier after every operation of the graph: a small model's
// operations are too short to share out, and a worker the scheduler has set aside for other work
// holds all the others spinning at that barrier. So a model gets one thread per 256 MiB of
// weights (stories260K and a 135M model at Q8_0: one; a 1.5B model at Q4_K_M: four), and never
// more than the cores it may use.
int threadsForModel(std::uint64_t weightBytes, int cores);

}  // namespace kestrive::platform::llama
