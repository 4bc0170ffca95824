#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrive::info {

// What a host can do about a reply with this reason code: the same advice as the README's.
std::string adviceFor(std::string_view reason);

// What to do about a model at `path` that cannot be used: the model kestrive loads, at
// `installedPath`, or a file given to be checked before it is installed there.
std::string modelAdviceFor(std::string_view reason, const std::filesystem::path& path,
                           const std::filesystem::path& installedPath);

}  // namespace kestrive::info
