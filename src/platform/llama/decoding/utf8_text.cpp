/*
 * Copies well-formed characters in order, going by the length utf8CharacterLength reports at each
 * position.
 */
#include "platform/llama/decoding/utf8_text.h"

#include <cstddef>

#include "platform/utf8.h"

namespace kestrive::platform::llama {

std::string validUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto length = utf8CharacterLength(bytes, at);
        if (length == 0) {
            // Moving on one byte only keeps a valid character that follows a bad byte.
            ++at;
            continue;
        }
        text.append(bytes.substr(at, length));
        at += length;
    }
    return text;
}

}  // namespace kestrive::platform::llama
