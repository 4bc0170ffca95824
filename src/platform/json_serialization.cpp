#include "platform/json_serialization.h"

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
    std::string compact;
    try {
        compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // In compact JSON a solidus can only stand inside a string, and no UTF-8 sequence
    // holds its byte, so every one of them gets escaped.
    std::string escaped;
    escaped.reserve(compact.size() + compact.size() / 16);
    for (const char c : compact) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace kestrive::platform
