#pragma once

#include <optional>
#include <string>

#include "frame/request.h"

namespace kestrive {

// The chosen task's name, set once before the operating-system gate.
inline std::string task;

// Reads nothing itself: takes the bytes readStandardInput() found (nothing when it could
// not read them), decodes the request, picks the task and runs it. Never returns.
[[noreturn]] void runEntry(std::optional<std::string> bytes);

}  // namespace kestrive
