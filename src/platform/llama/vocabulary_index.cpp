#include "platform/llama/vocabulary_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstddef>
#include <utility>
#include <limits>
#include <map>
#include <stdexcept>

#include "platform/utf8.h"

namespace kestrive::platform::llama {
namespace {

bool isWholeUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto length = utf8CharacterLength(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Printable ASCII that a string's body takes as it is: not a control byte, quote or backslash.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

bool isPrintable(std::string_view bytes) {
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Sorted by their first eight bytes as one number, most texts are ordered without looking at
// their bytes again; only texts that share those eight are compared whole. The numbers are
// first spread by their top two bytes in one counting pass: what is left to sort in each of
// those buckets is a few numbers.
void sortByText(std::vector<std::pair<llama_token, std::string_view>>& entries) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(entries.size());
    std::vector<std::uint32_t> starts((1u << 16) + 1, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto text = entries[i].second;
        unsigned char first[8] = {};
        if (!text.empty()) std::memcpy(first, text.data(), std::min<std::size_t>(text.size(), 8));
        std::uint64_t key = 0;
        for (const unsigned char byte : first) key = key << 8 | byte;
        keys[i] = {key, static_cast<std::uint32_t>(i)};
        ++starts[(key >> 48) + 1];
    }
    for (std::size_t bucket = 1; bucket < starts.size(); ++bucket) starts[bucket] += starts[bucket - 1];
    std::vector<std::pair<std::uint64_t, std::uint32_t>> spread(keys.size());
    {
        auto next = starts;
        for (const auto& key : keys) spread[next[key.first >> 48]++] = key;
    }
    for (std::size_t bucket = 0; bucket + 1 < starts.size(); ++bucket)
        if (starts[bucket + 1] - starts[bucket] > 1)
            std::sort(spread.begin() + static_cast<std::ptrdiff_t>(starts[bucket]),
                      spread.begin() + static_cast<std::ptrdiff_t>(starts[bucket + 1]));
    keys.swap(spread);
    std::vector<std::pair<llama_token, std::string_view>> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys) sorted.push_back(entries[key.second]);
    for (std::size_t start = 0; start < keys.size();) {
        std::size_t end = start + 1;
        while (end < keys.size() && keys[end].first == keys[start].first) ++end;
        if (end - start > 1) std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start), sorted.begin() + static_cast<std::ptrdiff_t>(end),
                                       [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        start = end;
    }
    entries = std::move(sorted);
}

// Sorted, each text shares a prefix with the one before and adds nodes for the rest; the path
// from the root to the current text is kept on `open`, a heap vector, not the stack.
VocabularyIndex::Trie buildTrie(std::vector<std::pair<llama_token, std::string_view>> entries) {
    sortByText(entries);
    VocabularyIndex::Trie trie;
    auto& nodes = trie.nodes;
    std::size_t total = 0;
    for (const auto& entry : entries) total += entry.second.size();
    nodes.reserve(total / 2 + 16);
    trie.tokens.reserve(entries.size());
    std::vector<std::uint32_t> open;
    std::string_view previous;
    for (const auto& [token, text] : entries) {
        const auto position = static_cast<std::uint32_t>(trie.tokens.size());
        trie.tokens.push_back(token);
        trie.longest = std::max(trie.longest, static_cast<std::uint32_t>(text.size()));
        const auto shared = static_cast<std::size_t>(
            std::mismatch(previous.begin(), previous.end(), text.begin(), text.end()).first - previous.begin());
        previous = text;
        if (shared == text.size() && !open.empty()) {
            // The same text again: another token on the node already there.
            ++nodes[open.back()].tokensEnd;
            continue;
        }
        while (open.size() > shared) {
            nodes[open.back()].end = static_cast<std::uint32_t>(nodes.size());
            open.pop_back();
        }
        for (std::size_t at = shared; at < text.size(); ++at) {
            open.push_back(static_cast<std::uint32_t>(nodes.size()));
            nodes.push_back({static_cast<std::uint32_t>(at + 1), 0, 0, 0, static_cast<unsigned char>(text[at])});
        }
        nodes.back().tokensBegin = position;
        nodes.back().tokensEnd = position + 1;
    }
    for (const auto node : open) nodes[node].end = static_cast<std::uint32_t>(nodes.size());
    return trie;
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

// Trie positions are 32-bit; no vocabulary of a model that fits the machine comes near.
void VocabularyIndex::checkIndexable() const {
    if (bytes_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("the vocabulary's pieces are too long to index");
}

// An empty piece would let the reply go on without moving; an end-of-generation token is never
// part of a record: the reply ends when the record closes.
bool VocabularyIndex::isRecordPiece(llama_token token) const {
    return !piece(token).empty() && !endsGeneration(token);
}

const VocabularyIndex::StringTables& VocabularyIndex::stringTables() const {
    if (stringTables_) return *stringTables_;
    checkIndexable();
    auto tables = std::make_unique<StringTables>();
    tables->plainString = TokenSet(size());
    std::vector<std::pair<llama_token, std::string_view>> exits;
    for (llama_token token = 0; token < size(); ++token) {
        if (!isRecordPiece(token)) continue;
        const auto text = piece(token);
        // Most pieces are printable ASCII with no quote or backslash: one look at each byte
        // settles them; the rest are checked whole.
        std::size_t plain = 0;
        while (plain < text.size() && kPlainAscii[static_cast<unsigned char>(text[plain])]) ++plain;
        if (plain == text.size()) {
            tables->plainString.insert(token);
            continue;
        }
        const auto exit = text.find_first_of("\"\\", plain);
        if (exit == std::string_view::npos) {
            if (isPrintable(text) && isUtf8Prefix(text)) tables->plainString.insert(token);
        } else {
            const auto before = text.substr(0, exit);
            // A character cut short by the quote, or a control byte, is refused whatever follows.
            if (isPrintable(before) && isWholeUtf8(before)) exits.emplace_back(token, text.substr(exit));
        }
    }
    tables->stringExits = buildTrie(std::move(exits));
    stringTables_ = std::move(tables);
    return *stringTables_;
}

const VocabularyIndex::Trie& VocabularyIndex::pieces() const {
    if (pieces_) return *pieces_;
    checkIndexable();
    std::vector<std::pair<llama_token, std::string_view>> entries;
    entries.reserve(static_cast<std::size_t>(size()));
    for (llama_token token = 0; token < size(); ++token)
        if (isRecordPiece(token)) entries.emplace_back(token, piece(token));
    pieces_ = std::make_unique<Trie>(buildTrie(std::move(entries)));
    return *pieces_;
}

}  // namespace kestrive::platform::llama
