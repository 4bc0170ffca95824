#include "platform/utf8.h"

#include <string>

namespace kestrive::platform {

// The bounds of the second byte exclude overlong forms, UTF-16 surrogates and code points above
// U+10FFFF.
std::size_t utf8CharacterLength(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    if (byte(at + 1) < secondLow || byte(at + 1) > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

bool isUtf8Prefix(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        if (const auto length = utf8CharacterLength(bytes, at)) {
            at += length;
            continue;
        }
        // Not a whole character: fine only if some continuation bytes would make it one. The
        // three completions cover every lead byte's allowed second byte.
        const auto rest = bytes.substr(at);
        if (rest.size() > 3) return false;
        for (const std::string_view completion : {"\x80\x80\x80", "\xA0\x80\x80", "\x90\x80\x80"}) {
            const auto whole = std::string(rest) + std::string(completion);
            if (utf8CharacterLength(whole, 0) > rest.size()) return true;
        }
        return false;
    }
    return true;
}

}  // namespace kestrive::platform
