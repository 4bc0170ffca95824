#pragma once

#include <optional>
#include <string>

#include "frame/request.h"

namespace kestrive {

// The chosen task's name, set once before the operating-system gate.
inline std::string task;

// Reads nothing itself: takes what readSummary() found, picks the task and runs it.
// Never returns.
[[noreturn]] void runEntry(const std::optional<Request>& request);

}  // namespace kestrive
