#pragma once

#include <filesystem>

namespace kestrive::platform::llama {

// For tests only: the backend's model file becomes `path`, and the model loaded so far (if any) is
// released. The product never calls this; it finds its model beside the executable and reads no
// argument, variable or setting that could move it.
void useModelFileForTesting(const std::filesystem::path& path);

}  // namespace kestrive::platform::llama
