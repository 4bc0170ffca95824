#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/json/bytes.h"

namespace kestrive::platform::json {

// The writer's forms, for the outline too: it counts what the writer would write without writing
// it, so it takes its numbers from the same formatNumber, and writtenStringLength must agree with
// writeString (writing.cpp) byte for byte.

// The length writeString gives for text already known to be UTF-8.
inline std::size_t writtenStringLength(std::string_view text) {
    std::size_t length = text.size() + 2;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes from 0x80 up are written as they are; masking their high bit may make one look
        // like a byte to escape, which the byte-wise check below then clears.
        if (text.size() - i >= 8) {
            const auto word = wordAt(text.data() + i) & ~kHighBits;
            if (!anyByteBelow(word, 0x20) && !anyByteIs(word, '"') && !anyByteIs(word, '\\') && !anyByteIs(word, '/')) {
                i += 7;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) continue;
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        const bool shortForm = c >= 0x20 || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        length += shortForm ? 1 : 5;
    }
    return length;
}

// Room for the longest form a double takes here: "-0.0000" and 17 digits, or a sign, 17
// digits, a point and "e-308".
constexpr std::size_t kNumberRoom = 32;

template <class Number>
std::size_t formatNumber(char (&out)[kNumberRoom], Number number) {
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberRoom, number).ptr - out);
}

// The fewest digits that read back the same, laid out as Foundation's JSON writer shows a
// double: plain decimal from 0.0001 up to 2^54, exponent form outside ("1e+20", "1.5e-05"),
// and no ".0" on a whole number. Infinities and NaN have no JSON form; null is what
// nlohmann writes for them (a decoded request never holds one).
inline std::size_t formatNumber(char (&out)[kNumberRoom], double number) {
    if (!std::isfinite(number)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    const double magnitude = std::fabs(number);
    const bool exponentForm = magnitude != 0 && (magnitude < 1e-4 || magnitude > 0x1p54);
    const auto format = exponentForm ? std::chars_format::scientific : std::chars_format::fixed;
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberRoom, number, format).ptr - out);
}

}  // namespace kestrive::platform::json
