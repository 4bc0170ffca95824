#pragma once

namespace kestrive::platform::llama {

// Physical cores this process may run on: one thread per core is what decoding scales with,
// while hyper-threads only contend for the same arithmetic units.
int physicalCoreCount();

}  // namespace kestrive::platform::llama
