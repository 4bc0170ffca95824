#pragma once

#include <cstdint>
#include <string>

namespace kestrive::info {

// "1 thread", "4 threads": `noun` is the singular, the plural takes an s.
std::string counted(long long count, const std::string& noun);

// A parameter count as model names give it: 293K, 494M, 1.54B (three figures at most).
std::string readableCount(std::uint64_t count);

// llama.cpp's own description of a model, with the parameter count in place of the "?B" it gives a
// model whose size it has no name for.
std::string modelDescription(const std::string& engineSays, std::uint64_t parameters);

}  // namespace kestrive::info
