#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrive {

// The three ways a run ends: one reply line on standard output, then exit status 0.
[[noreturn]] void emitOK(const nlohmann::json& result);
[[noreturn]] void emitOKText(const std::string& text);
// Allocates nothing for a reason of a few KiB, so it can still answer when memory has run out;
// a longer one (a platform's reason) is written whole all the same while memory allows.
[[noreturn]] void emitUnavailable(std::string_view reason);

// The code for a failure that has none of its own where it happens (memory running out, a
// signal that ends the process): "no-input" while the request is read, the task's failure code
// once it runs, "result-encode-failed" while an ok reply is built. Each stage sets it as it
// begins; setting it also makes it the standing reply (platform/reply_channel.h).
void setFallbackReason(std::string_view reason);
std::string_view fallbackReason();

// Ends the run with the fallback reason; what a failure caught at the very top comes to.
[[noreturn]] void emitFallback();

}  // namespace kestrive
