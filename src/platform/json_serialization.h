#pragma once

// JSON reading and writing as the host's side expects it: RFC 8259 text in UTF-8, and
// compact output with the solidus escaped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrive::platform {

// Deeper nesting than this is refused on reading, so nothing that walks a value later
// (writing it back out included) can exhaust the stack.
inline constexpr std::size_t kMaximumJsonDepth = 512;

// A number that no double or 64-bit integer holds (1e400, a 30-digit integer) is valid JSON
// and may sit anywhere in a log the host sends; it is kept as the text the host wrote, in a
// binary value of this subtype, and written back out as that text. It is not a number to
// anything that reads values, so a count or an index given this way is refused where read.
inline constexpr std::uint64_t kNumberTextSubtype = 0x4e;

bool isNumberText(const nlohmann::json& value);

// One JSON text whose top level is an object or an array, nothing but whitespace after it.
// Integers are unsigned when not negative; an object keeps the last of repeated keys.
std::optional<nlohmann::json> jsonObject(std::string_view bytes);

// A top-level member to build: its key, and how many times the key occurs in the text (only the
// last occurrence is built; the tree would keep no other).
struct KeptMember {
    std::string_view key;
    std::size_t occurrences = 0;
    // For an array of objects: the only members of each element that are built (none: all).
    std::span<const std::string_view> elementFields = {};
};

// What jsonObject reads, built with only the kept top-level members: a request of which a task
// reads a few members is decoded without the rest, and without values a repeated key hides.
std::optional<nlohmann::json> jsonObjectWith(std::string_view bytes, std::span<const KeptMember> kept);

// Compact text with "/" written as "\/"; empty when the value holds text that is not UTF-8.
// Numbers are written as the host's own writer shows them: plain decimal (100000, 0.0001,
// 1.5) unless very large or very small (1e+20, 1e-05), in the fewest digits that read back
// to the same value.
std::optional<std::string> jsonData(const nlohmann::json& value);

// The string literal for `text` (quotes included) written into `out` without allocating;
// empty when `text` is not UTF-8 or the literal does not fit.
std::string_view jsonStringInto(std::span<char> out, std::string_view text);

// What jsonObject would read, learned without building it: memory grows with the nesting
// and with the distinct keys of the objects open at once, never with the whole text.
struct JsonOutline {
    // jsonData of what jsonObject reads is at least this long (repeated keys are counted
    // once, as the tree keeps them).
    std::size_t compactBytesAtLeast = 0;
    // Whether the top level is an object (else an array).
    bool isObject = false;
    // The top-level member asked for, when its last value is a string.
    std::optional<std::string> stringMember;
};

// Nothing exactly when jsonObject would give nothing.
std::optional<JsonOutline> jsonOutline(std::string_view bytes, std::string_view stringMemberKey);

}  // namespace kestrive::platform
