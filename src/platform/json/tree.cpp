#include "platform/json_serialization.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/scanner.h"

namespace kestrive::platform {

namespace {

using Json = nlohmann::json;

// Builds the tree as nlohmann's own parser would.
class TreeBuilder {
public:
    Json root;

    void beginObject() { open_.push_back(&(*slot() = Json::object())); }
    void beginArray() { open_.push_back(&(*slot() = Json::array())); }
    void endObject() { open_.pop_back(); }
    void endArray() { open_.pop_back(); }
    void key(std::string_view name) { key_.assign(name); }
    void string(std::string_view text) { *slot() = std::string(text); }
    void boolean(bool value) { *slot() = value; }
    void null() { *slot() = nullptr; }
    void signedNumber(std::int64_t value) { *slot() = value; }
    void unsignedNumber(std::uint64_t value) { *slot() = value; }
    void floatNumber(double value) { *slot() = value; }
    void numberText(std::string_view text) {
        *slot() = Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
    }

private:
    // Where the next value goes. A container's address stays put while it is open: values
    // are only ever added to the innermost one.
    Json* slot() {
        if (open_.empty()) return &root;
        auto& container = *open_.back();
        if (container.is_array()) return &container.emplace_back();
        return &container[key_];
    }

    std::vector<Json*> open_;
    std::string key_;
};

}  // namespace

bool isNumberText(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kNumberTextSubtype;
}

std::optional<Json> jsonObject(std::string_view bytes) {
    TreeBuilder builder;
    if (!json::JsonScanner(bytes, builder).scan()) return std::nullopt;
    return std::move(builder.root);
}

}  // namespace kestrive::platform
