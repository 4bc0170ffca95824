#pragma once

namespace kestrive {

// Defined in the source CMake writes from cmake/version.cpp.in.
extern const char kVersion[];       // project(VERSION), with +dev between releases (cmake/version.cmake)
extern const char kLlamaCommit[];   // the pinned llama.cpp commit the engine was built from
extern const char kVersionLine[];   // both, as one line findable with `strings`

}  // namespace kestrive
