/*
 * Turns a JSON tree, or a lone string, into compact JSON text. The tree is walked container by
 * container, with keys and string values going through one escaping routine; a small sink type
 * decides whether its bytes grow a std::string or fill the caller's span. Bytes that are not valid
 * UTF-8 stop the work, and that failure travels up as false until the public function drops the
 * partial output.
 */
#include "platform/json_serialization.h"

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writing.h"
#include "platform/utf8.h"

namespace kestrive::platform {

namespace {

using Json = nlohmann::json;
using json::formatNumber;
using json::kNumberRoom;

// Appends to a std::string.
struct GrowingOut {
    std::string& text;
    void append(const char* bytes, std::size_t count) { text.append(bytes, count); }
    void put(char c) { text += c; }
};

// Fills a fixed buffer and notes whether everything fitted.
struct FixedOut {
    std::span<char> buffer;
    std::size_t used = 0;
    bool overflowed = false;

    void append(const char* bytes, std::size_t count) {
        // `used` never exceeds the buffer's size, so the subtraction cannot wrap. The flag is
        // sticky: a later, shorter piece must not land after a gap.
        if (overflowed || buffer.size() - used < count) {
            overflowed = true;
            return;
        }
        std::memcpy(buffer.data() + used, bytes, count);
        used += count;
    }
    void put(char c) { append(&c, 1); }
};

// Copies runs of plain bytes whole; only the few bytes JSON escapes (and the solidus,
// which the host's writer escapes too) are handled one by one.
template <class Out>
bool writeString(Out& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    // Start of the run not yet copied. For a/b the run "a" goes out first, then the escaped
    // solidus, then "b" after the loop.
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const auto length = utf8CharacterLength(text, i);
            if (length == 0) return false;
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') {
            ++i;
            continue;
        }
        out.append(text.data() + plainFrom, i - plainFrom);
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '/': out.append("\\/", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
        }
        plainFrom = ++i;
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
    out.put('"');
    return true;
}

template <class Number>
void writeNumber(std::string& out, Number number) {
    char digits[kNumberRoom];
    out.append(digits, formatNumber(digits, number));
}

bool writeScalar(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::string: {
        GrowingOut sink{out};
        return writeString(sink, value.get_ref<const std::string&>());
    }
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: writeNumber(out, value.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: writeNumber(out, value.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: writeNumber(out, value.get<double>()); return true;
    case Json::value_t::binary:
        // Number text goes out bare, without quotes, so a number too large for the numeric types
        // keeps its digits as they were read.
        if (isNumberText(value)) {
            const auto& text = value.get_binary();
            out.append(reinterpret_cast<const char*>(text.data()), text.size());
            return true;
        }
        out += "null";
        return true;
    default: out += "null"; return true;  // null, and the discarded kind no request holds
    }
}

// Walks with a stack of its own, like the reader, so deep nesting costs no call stack.
bool writeValue(std::string& out, const Json& value) {
    if (!value.is_structured()) return writeScalar(out, value);
    struct Open {
        const Json* container;
        Json::const_iterator next;
    };
    std::vector<Open> open;
    const auto enter = [&](const Json& container) {
        out += container.is_object() ? '{' : '[';
        open.push_back({&container, container.cbegin()});
    };
    enter(value);
    while (!open.empty()) {
        auto& top = open.back();
        const bool isObject = top.container->is_object();
        if (top.next == top.container->cend()) {
            out += isObject ? '}' : ']';
            open.pop_back();
            continue;
        }
        // The iterator has not moved yet, so only the first member goes without a comma.
        if (top.next != top.container->cbegin()) out += ',';
        if (isObject) {
            GrowingOut sink{out};
            if (!writeString(sink, top.next.key())) return false;
            out += ':';
        }
        const Json& member = *top.next;
        // Advance before entering a child: enter() pushes onto `open`, which may reallocate and
        // leave `top` dangling.
        ++top.next;
        if (member.is_structured()) enter(member);  // `top` is not used past this point
        else if (!writeScalar(out, member)) return false;
    }
    return true;
}

}  // namespace

// Gives nothing when a key or string value is not valid UTF-8, whatever was written before it.
std::optional<std::string> jsonData(const Json& value) {
    std::string text;
    if (!writeValue(text, value)) return std::nullopt;
    return text;
}

// The result views `out` and has no terminator. Empty means failure without ambiguity, since even
// an empty string is written as two quotes. With room for 3 bytes, "ab" fills them with its
// opening quote, and the closing one overflows.
std::string_view jsonStringInto(std::span<char> out, std::string_view text) {
    FixedOut sink{out};
    if (!writeString(sink, text) || sink.overflowed) return {};
    return {out.data(), sink.used};
}

}  // namespace kestrive::platform
