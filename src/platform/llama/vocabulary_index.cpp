#include "platform/llama/vocabulary_index.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>

#include "platform/utf8.h"

namespace kestrive::platform::llama {
namespace {

bool isPlainStringPiece(std::string_view piece) {
    for (const char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == '"' || byte == '\\') return false;
    }
    return isUtf8Prefix(piece);
}

// Printable up to its first quote or backslash: what comes after decides.
bool mayLeaveString(std::string_view piece) {
    const auto exit = piece.find_first_of("\"\\");
    if (exit == std::string_view::npos) return false;
    for (const char c : piece.substr(0, exit))
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

const VocabularyIndex& VocabularyIndex::of(const llama_vocab* vocab) {
    // One model per process, but tests load and free several in one, and a freed vocabulary's
    // address may come back holding another: a few pieces spread over it tell them apart.
    static std::map<const llama_vocab*, std::unique_ptr<VocabularyIndex>> indexes;
    auto& index = indexes[vocab];
    if (index && index->size() == llama_vocab_n_tokens(vocab)) {
        const int size = index->size();
        bool same = true;
        char buffer[64];
        for (int sample = 0; sample < 64 && same && size > 0; ++sample) {
            const auto token = static_cast<llama_token>(static_cast<long long>(size - 1) * sample / 63);
            const int32_t length = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, false);
            same = length >= 0 ? index->piece(token) == std::string_view(buffer, static_cast<std::size_t>(length))
                               : index->piece(token).size() == static_cast<std::size_t>(-length);
            same = same && index->endsGeneration(token) == llama_vocab_is_eog(vocab, token);
        }
        if (same) return *index;
    }
    index.reset(new VocabularyIndex(vocab));
    return *index;
}

VocabularyIndex::VocabularyIndex(const llama_vocab* vocab) {
    const int count = llama_vocab_n_tokens(vocab);
    ends_.reserve(static_cast<std::size_t>(count) + 1);
    endsGeneration_.reserve(static_cast<std::size_t>(count));
    ends_.push_back(0);
    for (llama_token token = 0; token < count; ++token) {
        const std::size_t start = bytes_.size();
        bytes_.resize(start + 64);
        // special=false: control tokens (a template's turn markers) are not part of the reply's text.
        int32_t length = llama_token_to_piece(vocab, token, bytes_.data() + start, 64, 0, /*special=*/false);
        if (length < 0) {
            bytes_.resize(start + static_cast<std::size_t>(-length));
            length = llama_token_to_piece(vocab, token, bytes_.data() + start, -length, 0, false);
            if (length < 0) throw std::runtime_error("llama.cpp could not render a token");
        }
        bytes_.resize(start + static_cast<std::size_t>(length));
        ends_.push_back(bytes_.size());
        endsGeneration_.push_back(llama_vocab_is_eog(vocab, token));
    }
}

VocabularyIndex::VocabularyIndex(const std::vector<std::string>& pieces, const std::vector<bool>& endsGeneration)
    : endsGeneration_(endsGeneration) {
    ends_.push_back(0);
    for (const auto& piece : pieces) {
        bytes_ += piece;
        ends_.push_back(bytes_.size());
    }
    endsGeneration_.resize(pieces.size(), false);
}

const VocabularyIndex::RecordTables& VocabularyIndex::records() const {
    if (records_) return *records_;
    // Trie positions are 32-bit; no vocabulary of a model that fits the machine comes near.
    if (bytes_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("the vocabulary's pieces are too long to index");
    auto tables = std::make_unique<RecordTables>();
    tables->plainString = TokenSet(size());

    auto& sorted = tables->sortedTokens;
    for (llama_token token = 0; token < size(); ++token) {
        const auto text = piece(token);
        // An empty piece would let the reply go on without moving; an end-of-generation token is
        // never part of a record: the reply ends when the record closes.
        if (text.empty() || endsGeneration(token)) continue;
        sorted.push_back(token);
        if (isPlainStringPiece(text)) {
            tables->plainString.insert(token);
        } else if (mayLeaveString(text)) {
            tables->stringExits.push_back(token);
        }
    }
    std::sort(sorted.begin(), sorted.end(), [&](llama_token a, llama_token b) {
        const auto left = piece(a);
        const auto right = piece(b);
        return left != right ? left < right : a < b;
    });

    // Sorted, each piece shares a prefix with the one before and adds nodes for the rest; the
    // path from the root to the current piece is kept on `open`, a heap vector, not the stack.
    auto& trie = tables->trie;
    trie.reserve(bytes_.size() / 2);
    std::vector<std::uint32_t> open;
    std::string_view previous;
    for (std::uint32_t position = 0; position < sorted.size(); ++position) {
        const auto text = piece(sorted[position]);
        tables->longestPiece = std::max(tables->longestPiece, static_cast<std::uint32_t>(text.size()));
        const auto shared = static_cast<std::size_t>(
            std::mismatch(previous.begin(), previous.end(), text.begin(), text.end()).first - previous.begin());
        previous = text;
        if (shared == text.size()) {
            // The same piece again: another token on the node already there.
            ++trie[open.back()].tokensEnd;
            continue;
        }
        while (open.size() > shared) {
            trie[open.back()].end = static_cast<std::uint32_t>(trie.size());
            open.pop_back();
        }
        for (std::size_t at = shared; at < text.size(); ++at) {
            open.push_back(static_cast<std::uint32_t>(trie.size()));
            trie.push_back({static_cast<std::uint32_t>(at + 1), 0, 0, 0, static_cast<unsigned char>(text[at])});
        }
        trie.back().tokensBegin = position;
        trie.back().tokensEnd = position + 1;
    }
    for (const auto node : open) trie[node].end = static_cast<std::uint32_t>(trie.size());

    records_ = std::move(tables);
    return *records_;
}

}  // namespace kestrive::platform::llama
