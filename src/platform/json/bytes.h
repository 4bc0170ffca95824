#pragma once

#include <cstdint>
#include <cstring>

namespace kestrive::platform::json {

// Eight bytes at a time through the runs of text that need no attention, which are nearly all
// of a large log.
constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

inline std::uint64_t wordAt(const char* bytes) {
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

}  // namespace kestrive::platform::json
