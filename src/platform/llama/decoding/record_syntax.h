#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/generation_schema.h"

namespace kestrive::platform::llama {

// A record schema compiled for reading its reply byte by byte: JSON with every property present
// in declaration order, nothing else, and between tokens the whitespace a JSON writer puts there
// (one space, or a line feed and an indent of up to four spaces a level; none before the record
// opens). Small models write JSON as they were trained to, `"tags": [` or a line and an indent:
// held to compact JSON, they close every list at once. A reply is matched with a MatchState, a
// small flat value: the trie walk copies one per byte, so it holds no pointers and never allocates.
class RecordSyntax {
public:
    // Records nest this deep at most (a record in a list in a record in a list ... ).
    static constexpr int kMaxDepth = 16;

    struct Frame {
        std::uint16_t node;
        std::uint16_t item;     // an object's current literal; an array's element count
        std::uint32_t offset;   // bytes of that literal matched; an array's phase
    };

    // Where a string or integer value has got to; only the innermost value is ever unfinished.
    struct Scalar {
        std::uint8_t phase;
        std::uint8_t count;       // hex digits still due; continuation bytes still due
        std::uint8_t low, high;   // the bounds of the next continuation byte
        bool negative;
        std::uint64_t magnitude;
    };

    struct MatchState {
        std::uint8_t depth;  // 0: the record has closed
        std::uint8_t spaces;  // the run of whitespace just before this place: spaces, and 0x80 after a line feed
        Scalar scalar;
        std::array<Frame, kMaxDepth> frames;
    };

    // Throws GenerationError unsupportedGuide for what the reply format cannot hold: a maximum
    // count above kMaxItems, records nested deeper than kMaxDepth.
    explicit RecordSyntax(const GenerationSchema& schema);

    MatchState start() const;

    // Moves `state` past `byte`; false, with `state` spoiled, when the byte may not come there.
    bool step(MatchState& state, unsigned char byte) const;

    // Moves past all of `bytes` on a copy; true when every one may come.
    bool admits(MatchState state, std::string_view bytes) const {
        for (const char c : bytes)
            if (!step(state, static_cast<unsigned char>(c))) return false;
        return true;
    }

    static bool isComplete(const MatchState& state) { return state.depth == 0; }

    // Inside a string, no escape or character half done: the state whose admitted tokens the
    // vocabulary index knows in advance.
    static bool isPlainStringBody(const MatchState& state);

    // Appends to `out` the bytes that must come next, up to the first place that offers a
    // choice, and moves `state` past them.
    void appendForced(MatchState& state, std::string& out) const;

    // The bound today's replies were held to; larger counts are refused as unsupported guides.
    static constexpr std::size_t kMaxItems = 500;

private:
    enum class Kind : std::uint8_t { object, array, string, integer };
    struct Item {
        std::string literal;   // punctuation and the next key, e.g. `,"name":`
        int value;             // the node of the value after it; -1 after the closing brace
    };
    struct Node {
        Kind kind;
        std::vector<Item> items;        // object
        int element = -1;               // array
        std::uint32_t maximum = 0;      // array
    };

    int compileType(const ValueType& type, int depth);
    int compileObject(const GenerationSchema& schema, int depth);
    bool push(MatchState& state, int node) const;
    bool stepString(MatchState& state, unsigned char byte) const;
    static bool takeSpace(MatchState& state, unsigned char byte);
    bool stepInteger(MatchState& state, unsigned char byte, bool& ended) const;

    std::vector<Node> nodes_;
    int stringNode_ = -1;
    int integerNode_ = -1;
};

}  // namespace kestrive::platform::llama
