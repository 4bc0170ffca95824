#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <llama.h>

namespace kestrive::platform::llama {

// A set of a vocabulary's tokens, one bit each: a whole vocabulary's verdicts fit in a few pages,
// and copying or scanning it costs a word per 64 tokens.
class TokenSet {
public:
    TokenSet() = default;
    explicit TokenSet(int vocabularySize) : words_((static_cast<std::size_t>(vocabularySize) + 63) / 64, 0) {}

    void insert(llama_token token) { words_[static_cast<std::size_t>(token) >> 6] |= std::uint64_t(1) << (token & 63); }
    bool contains(llama_token token) const {
        return (words_[static_cast<std::size_t>(token) >> 6] >> (token & 63)) & 1;
    }
    // Keeps the storage: assigning a set of the same size allocates nothing.
    void assign(const TokenSet& other) { words_.assign(other.words_.begin(), other.words_.end()); }
    void clear() { std::fill(words_.begin(), words_.end(), 0); }
    std::size_t count() const {
        std::size_t total = 0;
        for (const auto word : words_) total += static_cast<std::size_t>(std::popcount(word));
        return total;
    }

    // Calls `visit` with each member, in increasing order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t index = 0; index < words_.size(); ++index)
            for (std::uint64_t word = words_[index]; word != 0; word &= word - 1)
                visit(static_cast<llama_token>(index * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }

    // Like forEach, stopping after the first member for which `visit` returns false.
    template <class Visit>
    void forEachWhile(Visit&& visit) const {
        for (std::size_t index = 0; index < words_.size(); ++index)
            for (std::uint64_t word = words_[index]; word != 0; word &= word - 1)
                if (!visit(static_cast<llama_token>(index * 64 + static_cast<std::size_t>(std::countr_zero(word))))) return;
    }

    bool operator==(const TokenSet&) const = default;

private:
    std::vector<std::uint64_t> words_;
};

}  // namespace kestrive::platform::llama
