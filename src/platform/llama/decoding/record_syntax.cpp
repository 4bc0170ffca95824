#include "platform/llama/decoding/record_syntax.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/generation_error.h"

namespace kestrive::platform::llama {
namespace {

// Where a string or integer value has got to (Scalar::phase).
enum Phase : std::uint8_t {
    // Being zero, this is also the phase of a fresh MatchState, so isPlainStringBody is false
    // before the first value opens.
    kOpenQuote,
    kBody,
    kEscape,
    kHexFirst,      // after \u
    kHexAfterD,     // after \uD: a surrogate or not decides what follows
    kHex,           // `count` hex digits, then the body again
    kHighHex,       // `count` hex digits of a high surrogate, then its low half must follow
    kLowBackslash,
    kLowU,
    kLowD,
    kLowSecond,
    kContinuation,  // `count` continuation bytes of a character, the next within [low, high]
    kIntegerStart,
    kIntegerAfterMinus,
    kIntegerZero,
    kIntegerDigits,
};

// Larger than any 16-bit element count in a frame, so an unlimited list never reaches it, even if
// its count wraps.
constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

// Array phases (Frame::offset).
enum ArrayPhase : std::uint32_t { kBeforeOpen, kAfterOpen, kAfterElement, kAfterComma };

bool isSpace(unsigned char byte) { return byte == ' ' || byte == '\n'; }

constexpr std::uint8_t kNewline = 0x80;

bool isHex(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

[[noreturn]] void unsupported() { throw GenerationError(GenerationError::Case::unsupportedGuide); }

}  // namespace

RecordSyntax::RecordSyntax(const GenerationSchema& schema) {
    // The root is compiled last; start() finds it at the back.
    compileObject(schema, 1);
}

int RecordSyntax::compileObject(const GenerationSchema& schema, int depth) {
    if (depth > kMaxDepth) unsupported();
    Node node{Kind::object, {}, -1, 0};
    std::string literal = "{";
    for (const auto& property : schema.properties) {
        std::string key;
        try {
            key = nlohmann::ordered_json(property.name).dump();
        } catch (const nlohmann::json::exception&) {
            unsupported();
        }
        // Pushed, not assigned as `literal = ","`: GCC 12 warns -Wrestrict on assigning a one-character
        // literal to a std::string, wrongly, since a literal cannot overlap the string's buffer.
        if (literal.empty()) literal.push_back(',');
        literal += key + ":";
        int value;
        if (property.type.kind == ValueType::Kind::array) {
            std::uint32_t maximum = kUnbounded;
            for (const auto& guide : property.guides) {
                if (guide.maximumCount > kMaxItems) unsupported();
                maximum = static_cast<std::uint32_t>(guide.maximumCount);
            }
            value = compileType(property.type, depth + 1);
            nodes_[static_cast<std::size_t>(value)].maximum = maximum;
        } else {
            value = compileType(property.type, depth + 1);
        }
        node.items.push_back({std::move(literal), value});
        literal.clear();
    }
    node.items.push_back({literal + "}", -1});
    if (nodes_.size() >= std::numeric_limits<std::uint16_t>::max()) unsupported();
    nodes_.push_back(std::move(node));
    return static_cast<int>(nodes_.size() - 1);
}

int RecordSyntax::compileType(const ValueType& type, int depth) {
    if (depth > kMaxDepth) unsupported();
    switch (type.kind) {
    case ValueType::Kind::string:
        // Strings carry no settings, so one node serves them all; integers are handled the same
        // way.
        if (stringNode_ < 0) {
            nodes_.push_back({Kind::string, {}, -1, 0});
            stringNode_ = static_cast<int>(nodes_.size() - 1);
        }
        return stringNode_;
    case ValueType::Kind::integer:
        if (integerNode_ < 0) {
            nodes_.push_back({Kind::integer, {}, -1, 0});
            integerNode_ = static_cast<int>(nodes_.size() - 1);
        }
        return integerNode_;
    case ValueType::Kind::array: {
        const int element = compileType(*type.element, depth + 1);
        nodes_.push_back({Kind::array, {}, element, kUnbounded});
        return static_cast<int>(nodes_.size() - 1);
    }
    case ValueType::Kind::object: return compileObject(*type.schema, depth);
    }
    unsupported();
}

RecordSyntax::MatchState RecordSyntax::start() const {
    MatchState state{};
    push(state, static_cast<int>(nodes_.size() - 1));
    return state;
}

// Opens a value and resets the scalar if it is a string or integer. Objects and arrays need no
// reset: their progress is in the zeroed frame.
bool RecordSyntax::push(MatchState& state, int node) const {
    if (state.depth == kMaxDepth) return false;
    state.frames[state.depth++] = {static_cast<std::uint16_t>(node), 0, 0};
    const Kind kind = nodes_[static_cast<std::size_t>(node)].kind;
    if (kind == Kind::string) state.scalar = {kOpenQuote, 0, 0, 0, false, 0};
    if (kind == Kind::integer) state.scalar = {kIntegerStart, 0, 0, 0, false, 0};
    return true;
}

bool RecordSyntax::isPlainStringBody(const MatchState& state) {
    // Only a string's phases reach kBody, so the innermost frame is a string.
    return state.depth > 0 && state.scalar.phase == kBody;
}

// A run between tokens is what a JSON writer puts there: one space, or a line feed and an indent
// of up to four spaces a level. A model that knows no JSON is held to that too, and cannot spend
// its token cap on whitespace.
bool RecordSyntax::takeSpace(MatchState& state, unsigned char byte) {
    if (byte == '\n') {
        if (state.spaces != 0) return false;
        state.spaces = kNewline;
        return true;
    }
    const int spaces = state.spaces & ~kNewline;
    if (state.spaces & kNewline ? spaces >= 4 * state.depth : spaces >= 1) return false;
    ++state.spaces;
    return true;
}

// A value ends where the byte after it belongs to its container, so one byte can close an
// integer and then move its container on: the loop hands the byte outward, at most once per frame.
bool RecordSyntax::step(MatchState& state, unsigned char byte) const {
    const bool space = isSpace(byte);
    if (!space) state.spaces = 0;
    while (state.depth > 0) {
        Frame& frame = state.frames[state.depth - 1];
        const Node& node = nodes_[frame.node];
        switch (node.kind) {
        case Kind::string: return stepString(state, byte);
        case Kind::integer: {
            bool ended = false;
            if (!stepInteger(state, byte, ended)) return false;
            if (!ended) return true;
            --state.depth;
            continue;
        }
        case Kind::object: {
            const Item& item = node.items[frame.item];
            // Between tokens: before a comma or the closing brace, after the opening brace or a
            // comma (a literal's first byte), and after the colon, before the value. Never inside a key.
            if (space && ((frame.offset == 0 && frame.item > 0) || frame.offset == 1 ||
                          (frame.offset == item.literal.size() && item.value >= 0)))
                return takeSpace(state, byte);
            if (frame.offset < item.literal.size()) {
                if (byte != static_cast<unsigned char>(item.literal[frame.offset])) return false;
                ++frame.offset;
                if (frame.offset == item.literal.size() && item.value < 0) --state.depth;
                return true;
            }
            ++frame.item;
            frame.offset = 0;
            if (!push(state, item.value)) return false;
            continue;
        }
        case Kind::array:
            if (space && frame.offset != kBeforeOpen) return takeSpace(state, byte);
            switch (frame.offset) {
            case kBeforeOpen:
                if (byte != '[') return false;
                frame.offset = kAfterOpen;
                return true;
            case kAfterOpen:
                if (byte == ']') {
                    --state.depth;
                    return true;
                }
                if (node.maximum == 0) return false;
                break;
            case kAfterElement:
                if (byte == ']') {
                    --state.depth;
                    return true;
                }
                if (byte != ',' || frame.item >= node.maximum) return false;
                frame.offset = kAfterComma;
                return true;
            default: break;
            }
            ++frame.item;
            frame.offset = kAfterElement;
            if (!push(state, node.element)) return false;
            continue;
        }
    }
    return false;
}

bool RecordSyntax::stepString(MatchState& state, unsigned char byte) const {
    Scalar& s = state.scalar;
    switch (s.phase) {
    case kOpenQuote:
        if (byte != '"') return false;
        s.phase = kBody;
        return true;
    case kBody:
        if (byte == '"') {
            // Left in kBody, the phase would still claim a string once its container is innermost.
            s.phase = kOpenQuote;
            --state.depth;
            return true;
        }
        if (byte == '\\') {
            s.phase = kEscape;
            return true;
        }
        // JSON allows control characters in a string only as escapes.
        if (byte < 0x20) return false;
        if (byte < 0x80) return true;
        // The bounds of the second byte exclude overlong forms, surrogates and code points above
        // U+10FFFF, as utf8CharacterLength does.
        s.low = 0x80;
        s.high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            s.count = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            s.count = 2;
            if (byte == 0xE0) s.low = 0xA0;
            if (byte == 0xED) s.high = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            s.count = 3;
            if (byte == 0xF0) s.low = 0x90;
            if (byte == 0xF4) s.high = 0x8F;
        } else {
            return false;
        }
        s.phase = kContinuation;
        return true;
    case kContinuation:
        if (byte < s.low || byte > s.high) return false;
        // Only the second byte of a character can have narrower bounds; the ones after it take the
        // full range. For E2 82 AC the count goes from 2 to 1 to 0, and the body resumes.
        s.low = 0x80;
        s.high = 0xBF;
        if (--s.count == 0) s.phase = kBody;
        return true;
    case kEscape:
        if (byte == 'u') {
            s.phase = kHexFirst;
            return true;
        }
        for (const char allowed : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'})
            if (byte == static_cast<unsigned char>(allowed)) {
                s.phase = kBody;
                return true;
            }
        return false;
    case kHexFirst:
        if (byte == 'd' || byte == 'D') {
            s.phase = kHexAfterD;
            return true;
        }
        if (!isHex(byte)) return false;
        s.phase = kHex;
        // One of the four hex digits has been read.
        s.count = 3;
        return true;
    case kHexAfterD:
        // A lone low surrogate is valid JSON syntax that no JSON parser we use reads as text.
        if (byte >= '0' && byte <= '7') {
            s.phase = kHex;
        } else if (byte == '8' || byte == '9' || (byte >= 'a' && byte <= 'b') || (byte >= 'A' && byte <= 'B')) {
            s.phase = kHighHex;
        } else {
            return false;
        }
        s.count = 2;
        return true;
    case kHex:
    case kHighHex:
        if (!isHex(byte)) return false;
        // A high surrogate means nothing alone, so the string cannot go on or close until its low
        // half has come.
        if (--s.count == 0) s.phase = s.phase == kHex ? kBody : kLowBackslash;
        return true;
    case kLowBackslash:
        if (byte != '\\') return false;
        s.phase = kLowU;
        return true;
    case kLowU:
        if (byte != 'u') return false;
        s.phase = kLowD;
        return true;
    case kLowD:
        if (byte != 'd' && byte != 'D') return false;
        s.phase = kLowSecond;
        return true;
    case kLowSecond:
        if (!((byte >= 'c' && byte <= 'f') || (byte >= 'C' && byte <= 'F'))) return false;
        s.phase = kHex;
        s.count = 2;
        return true;
    default: return false;
    }
}

// -?(0|[1-9][0-9]*) within [-2^63, 2^63 - 1], so that every admitted value reads back exactly.
bool RecordSyntax::stepInteger(MatchState& state, unsigned char byte, bool& ended) const {
    Scalar& s = state.scalar;
    const bool digit = byte >= '0' && byte <= '9';
    switch (s.phase) {
    case kIntegerStart:
        if (byte == '-') {
            s.negative = true;
            s.phase = kIntegerAfterMinus;
            return true;
        }
        [[fallthrough]];
    case kIntegerAfterMinus:
        if (!digit) return false;
        s.phase = byte == '0' ? kIntegerZero : kIntegerDigits;
        s.magnitude = byte - '0';
        return true;
    // No digit may follow a leading zero, so the number ends at the next byte, whatever it is; the
    // container decides whether that byte fits. `-0` is admitted as well.
    case kIntegerZero:
        if (digit) return false;
        ended = true;
        return true;
    case kIntegerDigits: {
        if (!digit) {
            ended = true;
            return true;
        }
        const std::uint64_t limit = s.negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
        const std::uint64_t value = byte - '0';
        // Tests magnitude * 10 + value against the limit without computing it, so nothing
        // overflows. After 922337203685477580 a 7 passes, as (limit - 7) / 10 is that same number,
        // but an 8 gives one less and is refused. With a minus sign the limit is one higher, and
        // the 8 passes.
        if (s.magnitude > (limit - value) / 10) return false;
        s.magnitude = s.magnitude * 10 + value;
        return true;
    }
    default: return false;
    }
}

// Tries all 256 bytes at each position and goes on while exactly one is admitted. A record whose
// first property a is a string yields `{"a":"` and stops in the body, where there is always a
// choice. If a is an integer it stops after the colon, since a minus or any digit may come. A
// sampled `0` can be followed by forced text, because no digit may come after it.
void RecordSyntax::appendForced(MatchState& state, std::string& out) const {
    while (!isComplete(state) && !isPlainStringBody(state)) {
        int only = -1;
        MatchState next{};
        for (int byte = 0; byte < 256; ++byte) {
            // A refused step spoils its state, so every trial runs on a fresh copy.
            MatchState trial = state;
            if (!step(trial, static_cast<unsigned char>(byte))) continue;
            // A second admitted byte is a choice: `state` and `out` stay as they were after the
            // last forced byte.
            if (only >= 0) return;
            only = byte;
            next = trial;
        }
        if (only < 0) return;
        out += static_cast<char>(only);
        state = next;
    }
}

}  // namespace kestrive::platform::llama
