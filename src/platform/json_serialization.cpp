#include "platform/json_serialization.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/utf8.h"

namespace kestrive::platform {

namespace {

// The library's own tree builder, refusing to open a container past the depth limit.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    explicit DepthLimitedBuilder(nlohmann::json& root) : json_sax_dom_parser(root, false) {}

    bool start_object(std::size_t elements) { return enter() && json_sax_dom_parser::start_object(elements); }
    bool end_object() { return leave() && json_sax_dom_parser::end_object(); }
    bool start_array(std::size_t elements) { return enter() && json_sax_dom_parser::start_array(elements); }
    bool end_array() { return leave() && json_sax_dom_parser::end_array(); }

private:
    bool enter() { return ++depth_ <= kMaximumJsonDepth; }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

// Copies runs of plain bytes whole; only the few bytes JSON escapes (and the solidus,
// which the host's writer escapes too) are handled one by one.
bool writeString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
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
        out.append(text, plainFrom, i - plainFrom);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        plainFrom = ++i;
    }
    out.append(text, plainFrom, text.size() - plainFrom);
    out += '"';
    return true;
}

template <class Number>
void writeNumber(std::string& out, Number number) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

bool writeValue(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            if (!writeString(out, key)) return false;
            out += ':';
            if (!writeValue(out, member)) return false;
        }
        out += '}';
        return true;
    }
    case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            if (!writeValue(out, element)) return false;
        }
        out += ']';
        return true;
    }
    case nlohmann::json::value_t::string: return writeString(out, value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case nlohmann::json::value_t::number_integer: writeNumber(out, value.get<std::int64_t>()); return true;
    case nlohmann::json::value_t::number_unsigned: writeNumber(out, value.get<std::uint64_t>()); return true;
    case nlohmann::json::value_t::number_float: {
        const auto number = value.get<double>();
        // JSON has no form for these; null is what the library itself writes.
        if (!std::isfinite(number)) out += "null";
        else writeNumber(out, number);
        return true;
    }
    default: out += "null"; return true;  // null, and the binary and discarded kinds no request holds
    }
}

}  // namespace

std::optional<nlohmann::json> jsonObject(std::string_view bytes) {
    // The library's reader takes a NUL byte for the end of the text and would accept
    // whatever follows it; valid JSON text never holds one.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    nlohmann::json root;
    DepthLimitedBuilder builder(root);
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder) || builder.is_errored()) return std::nullopt;
    if (!root.is_object() && !root.is_array()) return std::nullopt;
    return root;
}

std::optional<std::string> jsonData(const nlohmann::json& value) {
    std::string text;
    if (!writeValue(text, value)) return std::nullopt;
    return text;
}

}  // namespace kestrive::platform
