#include "platform/utf8.h"

namespace kestrive::platform {
namespace {

// What a lead byte asks of its character: its length, and the bounds of its second byte, which
// exclude overlong forms, UTF-16 surrogates and code points above U+10FFFF. Length 0: no lead.
struct Lead {
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
};

Lead leadOf(unsigned char byte) {
    if (byte < 0x80) return {1};
    if (byte >= 0xC2 && byte <= 0xDF) return {2};
    if (byte == 0xE0) return {3, 0xA0};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3};
    if (byte == 0xF0) return {4, 0x90};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3) return {4};
    return {};
}

bool continues(const Lead& lead, std::size_t position, unsigned char byte) {
    return position == 1 ? byte >= lead.secondLow && byte <= lead.secondHigh : byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

std::size_t utf8CharacterLength(std::string_view bytes, std::size_t at) {
    const auto lead = leadOf(static_cast<unsigned char>(bytes[at]));
    if (lead.length == 0 || at + lead.length > bytes.size()) return 0;
    for (std::size_t i = 1; i < lead.length; ++i)
        if (!continues(lead, i, static_cast<unsigned char>(bytes[at + i]))) return 0;
    return lead.length;
}

bool isUtf8Prefix(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto length = utf8CharacterLength(bytes, at);
        if (length == 0) break;
        at += length;
    }
    if (at == bytes.size()) return true;
    // Not a whole character: fine only if continuation bytes would make it one.
    const auto lead = leadOf(static_cast<unsigned char>(bytes[at]));
    const auto rest = bytes.size() - at;
    if (rest >= lead.length) return false;
    for (std::size_t i = 1; i < rest; ++i)
        if (!continues(lead, i, static_cast<unsigned char>(bytes[at + i]))) return false;
    return true;
}

}  // namespace kestrive::platform
