#pragma once

#include <filesystem>
#include <string>

namespace kestrive::info {

// What stands at a model path, in the words a person needs when it is not a readable file:
// followed through symbolic links as kestrive follows them, and never throwing, whatever the path
// (a loop of links, a folder that cannot be searched, a device).
struct PathState {
    bool present = false;   // something is there, or a link points on from there
    bool readable = false;  // a regular file that opens for reading
    std::string says;       // one sentence
};

PathState lookAt(const std::filesystem::path& path);

}  // namespace kestrive::info
