#pragma once

#include <optional>
#include <string>

namespace kestrive::info {

// Runs a request in this process exactly as kestrive runs it -- the same entry, checks, tasks and
// engine -- and returns the reply line kestrive would have written, line feed included. kestrive
// ends the process where the line is written; here the line comes back instead, so the caller can
// look at what the run left behind (the generation trace, the task chosen).
std::string replyLineOf(std::optional<std::string> bytes);

}  // namespace kestrive::info
