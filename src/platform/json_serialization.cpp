#include "platform/json_serialization.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/utf8.h"

namespace kestrive::platform {

namespace {

using Json = nlohmann::json;

// Eight bytes at a time through the runs of text that need no attention, which are nearly all
// of a large log.
constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

std::uint64_t wordAt(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// For a word of ASCII bytes only: whether any byte is below `limit` (at most 0x80).
constexpr bool anyByteBelow(std::uint64_t word, std::uint64_t limit) {
    return ((word - limit * kEveryByte) & ~word & kHighBits) != 0;
}

constexpr bool anyByteIs(std::uint64_t word, std::uint64_t value) {
    const auto differences = word ^ (value * kEveryByte);
    return ((differences - kEveryByte) & ~differences & kHighBits) != 0;
}

// Whether all eight bytes are ASCII that a JSON string holds as it is.
constexpr bool isPlainWord(std::uint64_t word) {
    return (word & kHighBits) == 0 && !anyByteBelow(word, 0x20) && !anyByteIs(word, '"') && !anyByteIs(word, '\\');
}

// ---- Reading ----------------------------------------------------------------------------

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
        } else if (const auto value = decimalValue(text)) {
            handler_.floatNumber(*value);
            return true;
        }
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

// ---- Writing ----------------------------------------------------------------------------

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

// The length writeString gives for text already known to be UTF-8.
std::size_t writtenStringLength(std::string_view text) {
    std::size_t length = text.size() + 2;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes from 0x80 up are written as they are; masking their high bit may make one look
        // like a byte to escape, which the byte-wise check below then clears.
        if (text.size() - i >= 8) {
            const auto word = wordAt(text.data() + i) & ~kHighBits;
            if (!anyByteBelow(word, 0x20) && !anyByteIs(word, '"') && !anyByteIs(word, '\\') && !anyByteIs(word, '/')) {
                i += 7;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) continue;
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        const bool shortForm = c >= 0x20 || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        length += shortForm ? 1 : 5;
    }
    return length;
}

// Room for the longest form a double takes here: "-0.0000" and 17 digits, or a sign, 17
// digits, a point and "e-308".
constexpr std::size_t kNumberRoom = 32;

template <class Number>
std::size_t formatNumber(char (&out)[kNumberRoom], Number number) {
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberRoom, number).ptr - out);
}

// The fewest digits that read back the same, laid out as Foundation's JSON writer shows a
// double: plain decimal from 0.0001 up to 2^54, exponent form outside ("1e+20", "1.5e-05"),
// and no ".0" on a whole number. Infinities and NaN have no JSON form; null is what
// nlohmann writes for them (a decoded request never holds one).
std::size_t formatNumber(char (&out)[kNumberRoom], double number) {
    if (!std::isfinite(number)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    const double magnitude = std::fabs(number);
    const bool exponentForm = magnitude != 0 && (magnitude < 1e-4 || magnitude > 0x1p54);
    const auto format = exponentForm ? std::chars_format::scientific : std::chars_format::fixed;
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberRoom, number, format).ptr - out);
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
        if (top.next != top.container->cbegin()) out += ',';
        if (isObject) {
            GrowingOut sink{out};
            if (!writeString(sink, top.next.key())) return false;
            out += ':';
        }
        const Json& member = *top.next;
        ++top.next;
        if (member.is_structured()) enter(member);  // `top` is not used past this point
        else if (!writeScalar(out, member)) return false;
    }
    return true;
}

// ---- Outlining --------------------------------------------------------------------------

// Adds up the length of the compact text the tree would be written as, member by member.
// A repeated key replaces its earlier member's length, as the tree replaces its value. Keys
// are told apart by hash alone: two keys that collide count as one, which can only make the
// sum smaller, so it stays a lower bound.
class CompactLength {
public:
    explicit CompactLength(std::string_view stringMemberKey) : stringMemberKey_(stringMemberKey) {}

    std::size_t total = 0;
    bool isObject = false;
    std::optional<std::string> stringMember;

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
        if (open_.size() == 1) keyIsStringMember_ = name == stringMemberKey_;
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
        std::unique_ptr<std::unordered_map<std::uint64_t, std::size_t>> index;  // for wide objects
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
        if (count == kScanned + 1) {
            top.index = std::make_unique<std::unordered_map<std::uint64_t, std::size_t>>();
            for (auto i = top.entriesFrom; i < entries_.size(); ++i) top.index->emplace(entries_[i].first, i);
        } else if (top.index) {
            top.index->emplace(top.keyHash, entries_.size() - 1);
        }
    }

    std::pair<std::uint64_t, std::size_t>* find(Open& top) {
        if (top.index) {
            const auto found = top.index->find(top.keyHash);
            return found == top.index->end() ? nullptr : &entries_[found->second];
        }
        for (auto i = top.entriesFrom; i < entries_.size(); ++i)
            if (entries_[i].first == top.keyHash) return &entries_[i];
        return nullptr;
    }

    std::string_view stringMemberKey_;
    std::vector<Open> open_;
    std::vector<std::pair<std::uint64_t, std::size_t>> entries_;
    bool keyIsStringMember_ = false;
};

}  // namespace

bool isNumberText(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kNumberTextSubtype;
}

std::optional<Json> jsonObject(std::string_view bytes) {
    TreeBuilder builder;
    if (!JsonScanner(bytes, builder).scan()) return std::nullopt;
    return std::move(builder.root);
}

std::optional<std::string> jsonData(const Json& value) {
    std::string text;
    if (!writeValue(text, value)) return std::nullopt;
    return text;
}

std::string_view jsonStringInto(std::span<char> out, std::string_view text) {
    FixedOut sink{out};
    if (!writeString(sink, text) || sink.overflowed) return {};
    return {out.data(), sink.used};
}

std::optional<JsonOutline> jsonOutline(std::string_view bytes, std::string_view stringMemberKey) {
    CompactLength length(stringMemberKey);
    if (!JsonScanner(bytes, length).scan()) return std::nullopt;
    return JsonOutline{length.total, length.isObject, std::move(length.stringMember)};
}

}  // namespace kestrive::platform
