#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/writing.h"

namespace kestrive::platform::json {

// A scanner handler (scanner.h) that adds up the length of the compact text the tree would be
// written as, member by member. A repeated key replaces its earlier member's length, as the tree
// replaces its value. Keys are told apart by hash alone: two keys that collide count as one, which
// can only make the sum smaller, so it stays a lower bound.
class CompactLength {
public:
    // `stringMemberKey`: the top-level member whose last value is kept when it is a string;
    // `lengthMemberKey`: the one whose last value's length is kept.
    explicit CompactLength(std::string_view stringMemberKey = {}, std::string_view lengthMemberKey = {})
        : stringMemberKey_(stringMemberKey), lengthMemberKey_(lengthMemberKey) {}

    std::size_t total = 0;
    bool isObject = false;
    std::optional<std::string> stringMember;
    std::optional<std::size_t> memberLength;

    void beginObject() {
        if (open_.empty()) isObject = true;
        open_.push_back({true, 0, 0, entries_.size(), {}, 0, 0});
    }
    void beginArray() { open_.push_back({false, 0, 0, 0, {}, 0, 0}); }
    void endObject() { close(); }
    void endArray() { close(); }

    void key(std::string_view name) {
        auto& top = open_.back();
        top.keyHash = std::hash<std::string_view>()(name);
        top.keyLength = writtenStringLength(name) + 1;
        if (open_.size() == 1) {
            keyIsStringMember_ = name == stringMemberKey_;
            keyIsLengthMember_ = !lengthMemberKey_.empty() && name == lengthMemberKey_;
        }
    }

    void string(std::string_view text) {
        if (valueOfStringMember()) stringMember.emplace(text);
        add(writtenStringLength(text), true);
    }
    void boolean(bool value) { add(value ? 4 : 5); }
    void null() { add(4); }
    void signedNumber(std::int64_t value) { addNumber(value); }
    void unsignedNumber(std::uint64_t value) { addNumber(value); }
    void floatNumber(double value) { addNumber(value); }
    void numberText(std::string_view text) { add(text.size()); }

private:
    struct Open {
        bool isObject;
        std::size_t length;   // of the members counted so far, without separators
        std::size_t members;  // array elements (an object's are its entries)
        std::size_t entriesFrom;
        // For wide objects: open addressing on the key's hash, each slot an entry's place + 1 (0: free).
        // Fewer than 2^32 entries: each takes five bytes of text at least.
        std::vector<std::uint32_t> index;
        std::uint64_t keyHash;
        std::size_t keyLength;  // quoted, with the colon
    };

    template <class Number>
    void addNumber(Number number) {
        char digits[kNumberRoom];
        add(formatNumber(digits, number));
    }

    void close() {
        auto& top = open_.back();
        const auto members = top.isObject ? entries_.size() - top.entriesFrom : top.members;
        const auto length = 2 + top.length + (members ? members - 1 : 0);
        if (top.isObject) entries_.resize(top.entriesFrom);
        open_.pop_back();
        add(length);
    }

    // Whether the value being added is the top-level member asked for.
    bool valueOfStringMember() const { return open_.size() == 1 && open_.back().isObject && keyIsStringMember_; }

    void add(std::size_t length, bool isString = false) {
        // The last value of the member is the one kept; of another kind, it hides an earlier string.
        if (valueOfStringMember()) {
            if (!isString) stringMember.reset();
            keyIsStringMember_ = false;
        }
        if (open_.empty()) {
            total = length;
            return;
        }
        if (open_.size() == 1 && keyIsLengthMember_ && open_.back().isObject) {
            memberLength = length;
            keyIsLengthMember_ = false;
        }
        auto& top = open_.back();
        if (!top.isObject) {
            top.length += length;
            ++top.members;
            return;
        }
        const auto member = top.keyLength + length;
        if (auto* entry = find(top)) {
            top.length = top.length - entry->second + member;
            entry->second = member;
            return;
        }
        entries_.emplace_back(top.keyHash, member);
        top.length += member;
        constexpr std::size_t kScanned = 16;
        const auto count = entries_.size() - top.entriesFrom;
        // Half full at most; grown by doubling, the entries placed afresh.
        if (count > kScanned && 2 * count > top.index.size()) {
            top.index.assign(std::bit_ceil(4 * count), 0);
            for (auto i = top.entriesFrom; i < entries_.size(); ++i)
                *freeSlot(top, entries_[i].first) = static_cast<std::uint32_t>(i + 1);
        } else if (count > kScanned) {
            *freeSlot(top, top.keyHash) = static_cast<std::uint32_t>(entries_.size());
        }
    }

    std::uint32_t* freeSlot(Open& top, std::uint64_t hash) {
        const auto mask = top.index.size() - 1;
        for (auto at = hash & mask;; at = (at + 1) & mask)
            if (top.index[at] == 0) return &top.index[at];
    }

    std::pair<std::uint64_t, std::size_t>* find(Open& top) {
        if (!top.index.empty()) {
            const auto mask = top.index.size() - 1;
            for (auto at = top.keyHash & mask; top.index[at] != 0; at = (at + 1) & mask)
                if (entries_[top.index[at] - 1].first == top.keyHash) return &entries_[top.index[at] - 1];
            return nullptr;
        }
        for (auto i = top.entriesFrom; i < entries_.size(); ++i)
            if (entries_[i].first == top.keyHash) return &entries_[i];
        return nullptr;
    }

    std::string_view stringMemberKey_;
    std::string_view lengthMemberKey_;
    std::vector<Open> open_;
    std::vector<std::pair<std::uint64_t, std::size_t>> entries_;
    bool keyIsStringMember_ = false;
    bool keyIsLengthMember_ = false;
};

}  // namespace kestrive::platform::json
