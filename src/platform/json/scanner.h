#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/bytes.h"
#include "platform/json_serialization.h"
#include "platform/utf8.h"

namespace kestrive::platform::json {

// Whether all eight bytes are ASCII that a JSON string holds as it is.
constexpr bool isPlainWord(std::uint64_t word) {
    return (word & kHighBits) == 0 && !anyByteBelow(word, 0x20) && !anyByteIs(word, '"') && !anyByteIs(word, '\\');
}

// One pass over JSON text, telling a handler what it finds. Nesting is kept on a heap stack of
// its own, so neither the depth limit nor a small thread stack bounds what can be read. The
// rules are nlohmann's (a leading byte-order mark is skipped), but for numbers beyond double
// and 64-bit range, which are handed over as text instead of refusing the whole document.
template <class Handler>
class JsonScanner {
public:
    JsonScanner(std::string_view text, Handler& handler)
        : at_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

    bool scan() {
        if (!skipByteOrderMark()) return false;
        skipWhitespace();
        // The top level must be a container: a bare scalar is no request.
        if (at_ == end_ || (*at_ != '{' && *at_ != '[')) return false;
        std::string open;
        for (;;) {
            skipWhitespace();
            if (at_ == end_) return false;
            bool closed = false;
            if (*at_ == '{' || *at_ == '[') {
                const char kind = *at_++;
                if (open.size() == kMaximumJsonDepth) return false;
                open.push_back(kind);
                kind == '{' ? handler_.beginObject() : handler_.beginArray();
                skipWhitespace();
                if (at_ != end_ && *at_ == (kind == '{' ? '}' : ']')) {
                    ++at_;
                    open.pop_back();
                    kind == '{' ? handler_.endObject() : handler_.endArray();
                    closed = true;
                } else if (kind == '{') {
                    if (!key()) return false;
                    continue;
                } else {
                    continue;
                }
            }
            if (!closed && !scalar()) return false;
            // After a value: the containers it closes, then a comma or the end of the text.
            for (;;) {
                skipWhitespace();
                if (open.empty()) return at_ == end_;
                if (at_ == end_) return false;
                const char kind = open.back();
                if (*at_ == ',') {
                    ++at_;
                    if (kind == '{') {
                        skipWhitespace();
                        if (!key()) return false;
                    }
                    break;
                }
                if (*at_ != (kind == '{' ? '}' : ']')) return false;
                ++at_;
                open.pop_back();
                kind == '{' ? handler_.endObject() : handler_.endArray();
            }
        }
    }

private:
    bool skipByteOrderMark() {
        if (at_ == end_ || static_cast<unsigned char>(*at_) != 0xEF) return true;
        if (end_ - at_ < 3 || static_cast<unsigned char>(at_[1]) != 0xBB || static_cast<unsigned char>(at_[2]) != 0xBF)
            return false;
        at_ += 3;
        return true;
    }

    void skipWhitespace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool key() {
        if (at_ == end_ || *at_ != '"' || !string()) return false;
        handler_.key(decoded_);
        skipWhitespace();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
            return false;
        at_ += word.size();
        return true;
    }

    bool scalar() {
        switch (*at_) {
        case '"':
            if (!string()) return false;
            handler_.string(decoded_);
            return true;
        case 't':
            if (!literal("true")) return false;
            handler_.boolean(true);
            return true;
        case 'f':
            if (!literal("false")) return false;
            handler_.boolean(false);
            return true;
        case 'n':
            if (!literal("null")) return false;
            handler_.null();
            return true;
        default: return number();
        }
    }

    static bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    std::optional<unsigned> codeUnit() {
        if (end_ - at_ < 4) return std::nullopt;
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(at_[i]);
            if (digit < 0) return std::nullopt;
            unit = unit << 4 | static_cast<unsigned>(digit);
        }
        at_ += 4;
        return unit;
    }

    void appendUtf8(unsigned codePoint) {
        if (codePoint < 0x80) {
            decoded_ += static_cast<char>(codePoint);
        } else if (codePoint < 0x800) {
            decoded_ += static_cast<char>(0xC0 | codePoint >> 6);
            decoded_ += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            decoded_ += static_cast<char>(0xE0 | codePoint >> 12);
            decoded_ += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
            decoded_ += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else {
            decoded_ += static_cast<char>(0xF0 | codePoint >> 18);
            decoded_ += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
            decoded_ += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
            decoded_ += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
    }

    bool escape() {
        if (at_ == end_) return false;
        switch (*at_++) {
        case '"': decoded_ += '"'; return true;
        case '\\': decoded_ += '\\'; return true;
        case '/': decoded_ += '/'; return true;
        case 'b': decoded_ += '\b'; return true;
        case 'f': decoded_ += '\f'; return true;
        case 'n': decoded_ += '\n'; return true;
        case 'r': decoded_ += '\r'; return true;
        case 't': decoded_ += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        const auto unit = codeUnit();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        if (*unit < 0xD800 || *unit > 0xDBFF) {
            appendUtf8(*unit);
            return true;
        }
        // A high surrogate stands only as the first half of an escaped pair.
        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
        at_ += 2;
        const auto low = codeUnit();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
        appendUtf8(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        return true;
    }

    // The string at `at_`, decoded into decoded_.
    bool string() {
        ++at_;
        decoded_.clear();
        for (;;) {
            const char* run = at_;
            while (end_ - at_ >= 8 && isPlainWord(wordAt(at_))) at_ += 8;
            while (at_ != end_ && isPlain(static_cast<unsigned char>(*at_))) ++at_;
            decoded_.append(run, at_);
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                ++at_;
                if (!escape()) return false;
                continue;
            }
            if (c < 0x80) return false;  // a control character
            const auto length = utf8CharacterLength(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
            if (length == 0) return false;
            decoded_.append(at_, length);
            at_ += length;
        }
    }

    bool digits() {
        const char* from = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        return at_ != from;
    }

    bool number() {
        const char* from = at_;
        if (*at_ == '-') ++at_;
        if (at_ == end_) return false;
        if (*at_ == '0') ++at_;
        else if (*at_ < '1' || *at_ > '9' || !digits()) return false;
        bool whole = true;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (!digits()) return false;
            whole = false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
            whole = false;
        }
        const std::string_view text(from, static_cast<std::size_t>(at_ - from));
        if (whole && *from == '-') {
            std::int64_t value = 0;
            if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) {
                handler_.signedNumber(value);
                return true;
            }
        } else if (whole) {
            std::uint64_t value = 0;
            if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) {
                handler_.unsignedNumber(value);
                return true;
            }
        } else if (const auto value = decimalValue(text); value && std::fabs(*value) != 0x1p63) {
            handler_.floatNumber(*value);
            return true;
        }
        // Beyond double or 64-bit range, or a double of magnitude 2^63, which stands for written
        // values on both sides of the 64-bit range's edge (-9223372036854775808.0 is inside it,
        // -9223372036854775809.0 outside): kept as written, so that a count read from it is
        // decided on its digits.
        handler_.numberText(text);
        return true;
    }

    // The nearest double, as strtod gives it (an underflow reads as the nearest denormal or
    // zero); nothing when the value is beyond double range.
    static std::optional<double> decimalValue(std::string_view text) {
        double value = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) return value;
        const std::string terminated(text);
        value = std::strtod(terminated.c_str(), nullptr);
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    }

    const char* at_;
    const char* end_;
    Handler& handler_;
    std::string decoded_;
};

}  // namespace kestrive::platform::json
