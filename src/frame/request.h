#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_serialization.h"

namespace kestrive {

// The decoded request: a JSON object. Each task reads only its own members.
using Request = nlohmann::json;

// Everything on standard input up to its end; nothing when the read fails or memory runs
// out first (a stdin that never ends reads until then).
std::optional<std::string> readStandardInput();

// The request in `bytes`, or nothing when they hold no usable JSON object; with `readMembers`,
// built with only those top-level members (platform::jsonObjectWith).
std::optional<Request> decodeRequest(std::string_view bytes, std::span<const platform::KeptMember> readMembers = {});

// A JSON number's value cut toward zero, or nothing when the value is not a number or
// has no whole part in the signed 64-bit range.
std::optional<std::int64_t> wholePart(const nlohmann::json& number);

// A JSON number whose value is exactly a signed 64-bit integer (3.0 counts as 3), or nothing.
std::optional<std::int64_t> exactInteger(const nlohmann::json& number);

// A member that is a JSON string, or nothing when it is missing or of another type.
std::optional<std::string> stringMember(const Request& request, std::string_view key);

}  // namespace kestrive
