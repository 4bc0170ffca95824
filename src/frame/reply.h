#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrive {

// The three ways a run ends: one reply line on standard output, then exit status 0.
[[noreturn]] void emitOK(const nlohmann::json& result);
[[noreturn]] void emitOKText(const std::string& text);
[[noreturn]] void emitUnavailable(const std::string& reason);

// The line emitUnavailable writes, for a reply that has to be ready before it is needed.
std::string unavailableLine(const std::string& reason);

}  // namespace kestrive
