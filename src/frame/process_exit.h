#pragma once

#include <string_view>

namespace kestrive {

// Writes the reply line and ends the process with status 0. Every run ends here, once.
// The in-process fuzz build replaces it (see fuzz/) to catch the line instead.
[[noreturn]] void writeReplyLineAndExit(std::string_view line);

}  // namespace kestrive
