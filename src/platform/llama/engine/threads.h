#pragma once

#include <cstdint>

namespace kestrive::platform::llama {

// Physical cores this process may run on: one thread per core is what decoding scales with,
// while hyper-threads only contend for the same arithmetic units.
int physicalCoreCount();

// The most threads that make a model whose weights take `weightBytes` faster at decoding a batch
// of `batchTokens`, on `cores` physical cores. Leases (core_leases.h) may give fewer.
int threadsWorthUsing(std::uint64_t weightBytes, int batchTokens, int cores);

}  // namespace kestrive::platform::llama
