#pragma once

#include <cstddef>
#include <string_view>

namespace kestrive::platform {

// Standard output carries one line a process: written whole, once, whoever writes it (the run
// itself, a signal handler, a fault handler), then the process ends with status 0. Everything
// here is async-signal-safe.

// Whether `bytes` more fit on standard output: false only when it is a regular file that the
// file-size limit (ulimit -f) would cut short of them.
bool fitsStandardOutput(std::size_t bytes);

// Writes `line` whole, waiting whenever a non-blocking descriptor is full, and ends the process
// with status 0. A line that does not fit is not begun: a host must never see half a line. Only
// the first caller writes; a later one, on another thread or in a handler, waits for the end.
[[noreturn]] void writeLineOnceAndExit(std::string_view line);

// The line for a process that has to end before it can give its own reply: kept ready by each
// stage of the run, as the failure it would report there. A line longer than 512 bytes is not
// kept (the callers' lines are a few dozen bytes).
void setStandingReply(std::string_view line);

// Writes the standing reply and ends the process; returns only when none has been set.
void writeStandingReplyAndExit();

}  // namespace kestrive::platform
