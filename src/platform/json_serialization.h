#pragma once

// JSON reading and writing as the host's side expects it: RFC 8259 text in UTF-8, and
// compact output with the solidus escaped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrive::platform {

// Deeper nesting than this is refused on reading, so nothing that walks a value later
// (writing it back out included) can exhaust the stack.
inline constexpr std::size_t kMaximumJsonDepth = 512;

// One JSON text whose top level is an object or an array, nothing but whitespace after it.
std::optional<nlohmann::json> jsonObject(std::string_view bytes);

// Compact text with "/" written as "\/"; empty when the value holds text that is not UTF-8.
std::optional<std::string> jsonData(const nlohmann::json& value);

}  // namespace kestrive::platform
