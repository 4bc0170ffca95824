#pragma once

#include <filesystem>
#include <functional>

namespace kestrive::platform::llama {

// For tests only: the backend's model file becomes `path`, and the model loaded so far (if any) is
// released. The product never calls this; it finds its model beside the executable and reads no
// argument, variable or setting that could move it.
void useModelFileForTesting(const std::filesystem::path& path);

// For tests only: `then` runs once the file has passed the checks and before llama.cpp loads it,
// so that a test can change what the path names in between.
void onModelFileCheckedForTesting(std::function<void()> then);

}  // namespace kestrive::platform::llama
