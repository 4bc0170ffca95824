#pragma once

#include <cstddef>
#include <string_view>

namespace kestrive::platform {

// Length of the well-formed UTF-8 character starting at bytes[at], or 0 when there is none there:
// a stray or missing continuation byte, an overlong form, a UTF-16 surrogate, a code point above
// U+10FFFF, or a character cut short by the end of `bytes`.
std::size_t utf8CharacterLength(std::string_view bytes, std::size_t at);

// Whether `bytes` is well-formed UTF-8 but for a last character that its end cuts short.
bool isUtf8Prefix(std::string_view bytes);

}  // namespace kestrive::platform
