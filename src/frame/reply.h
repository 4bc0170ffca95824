#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrive {

// The three ways a run ends: one reply line on standard output, then exit status 0.
[[noreturn]] void emitOK(const nlohmann::json& result);
[[noreturn]] void emitOKText(const std::string& text);
// Allocates nothing, so it can still answer when memory has run out.
[[noreturn]] void emitUnavailable(std::string_view reason);

// The code for a failure that has none of its own where it happens (memory running out,
// above all): "no-input" while the request is read, the task's failure code once it runs,
// "result-encode-failed" while an ok reply is built. Each stage sets it as it begins.
inline std::string_view fallbackReason = "no-input";

// Ends the run with the fallback reason; what a failure caught at the very top comes to.
[[noreturn]] void emitFallback();

// The line emitUnavailable writes, for a reply that has to be ready before it is needed.
std::string unavailableLine(std::string_view reason);

}  // namespace kestrive
