#include "platform/json_serialization.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/scanner.h"

namespace kestrive::platform {

namespace {

using Json = nlohmann::json;

// Builds the tree as nlohmann's own parser would; given kept members, only those at the top level.
class TreeBuilder {
public:
    explicit TreeBuilder(std::span<const KeptMember> kept = {}, bool keepsAll = true)
        : kept_(kept.begin(), kept.end()), keepsAll_(keepsAll) {}

    Json root;

    void beginObject() {
        if (skipped(true)) return;
        open_.push_back(&(*slot() = Json::object()));
    }
    void beginArray() {
        if (skipped(true)) return;
        open_.push_back(&(*slot() = Json::array()));
    }
    void endObject() { end(); }
    void endArray() { end(); }
    void key(std::string_view name) {
        if (skipping_) return;
        key_.assign(name);
        if (open_.size() == 1 && !keepsAll_) {
            member_ = nullptr;
            skipping_ = !keptOccurrence(name);
        }
        // A member of an element of a kept array that the reader has no use for.
        if (open_.size() == 3 && member_ && !member_->elementFields.empty() && open_[1]->is_array()) {
            skipping_ = true;
            for (const auto field : member_->elementFields)
                if (field == name) skipping_ = false;
        }
    }
    void string(std::string_view text) {
        if (!skipped(false)) *slot() = std::string(text);
    }
    void boolean(bool value) {
        if (!skipped(false)) *slot() = value;
    }
    void null() {
        if (!skipped(false)) *slot() = nullptr;
    }
    void signedNumber(std::int64_t value) {
        if (!skipped(false)) *slot() = value;
    }
    void unsignedNumber(std::uint64_t value) {
        if (!skipped(false)) *slot() = value;
    }
    void floatNumber(double value) {
        if (!skipped(false)) *slot() = value;
    }
    void numberText(std::string_view text) {
        if (!skipped(false))
            *slot() = Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
    }

private:
    // Whether the value that begins here belongs to a top-level member left out.
    bool skipped(bool opens) {
        if (!skipping_) return false;
        if (opens) ++skippedDepth_;
        else if (skippedDepth_ == 0) skipping_ = false;
        return true;
    }
    void end() {
        if (!skipping_) {
            open_.pop_back();
            return;
        }
        if (--skippedDepth_ == 0) skipping_ = false;
    }
    // Whether this occurrence of a top-level key is the last of a kept member's.
    bool keptOccurrence(std::string_view name) {
        for (auto& member : kept_) {
            if (member.key != name) continue;
            if (--member.occurrences != 0) return false;
            member_ = &member;
            return true;
        }
        return false;
    }

    std::vector<KeptMember> kept_;
    const KeptMember* member_ = nullptr;  // the kept top-level member being built
    bool keepsAll_;
    bool skipping_ = false;
    std::size_t skippedDepth_ = 0;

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

std::optional<Json> jsonObjectWith(std::string_view bytes, std::span<const KeptMember> kept) {
    TreeBuilder builder(kept, false);
    if (!json::JsonScanner(bytes, builder).scan()) return std::nullopt;
    return std::move(builder.root);
}

}  // namespace kestrive::platform
