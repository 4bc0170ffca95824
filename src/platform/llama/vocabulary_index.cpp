#include "platform/llama/vocabulary_index.h"

#include <algorithm>
#include <array>
#include <bit>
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

// A trie's text: the last `length` bytes of a token's piece (all of it, or what follows a
// string's exit), and its first eight bytes as one big-endian number, zero past its end.
struct TrieText {
    std::uint64_t head;
    llama_token token;
    std::uint32_t length;
};

std::uint64_t headOf(std::string_view text) {
    unsigned char first[8] = {};
    std::memcpy(first, text.data(), std::min<std::size_t>(text.size(), 8));
    std::uint64_t head;
    std::memcpy(&head, first, 8);
    if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap64(head);
    return head;
}

TrieText trieText(llama_token token, std::string_view text) {
    return {headOf(text), token, static_cast<std::uint32_t>(text.size())};
}

// Sorted by text, then token. The heads order most texts without their bytes: they are sorted
// one byte a pass, least significant first, each pass a stable counting sort through a second
// buffer, so equal heads keep the order the texts came in, which is by token. Only texts that
// share a head are compared whole.
void sortByText(const VocabularyIndex& index, std::vector<TrieText>& texts) {
    std::vector<std::array<std::uint32_t, 256>> counts(8, std::array<std::uint32_t, 256>{});
    for (const auto& text : texts)
        for (int pass = 0; pass < 8; ++pass) ++counts[static_cast<std::size_t>(pass)][(text.head >> (8 * pass)) & 0xFF];
    std::vector<TrieText> spare(texts.size());
    for (int pass = 0; pass < 8; ++pass) {
        auto& count = counts[static_cast<std::size_t>(pass)];
        // A byte every head shares moves nothing.
        if (std::find(count.begin(), count.end(), texts.size()) != count.end()) continue;
        std::uint32_t next = 0;
        for (auto& slot : count) next += std::exchange(slot, next);
        for (const auto& text : texts) spare[count[(text.head >> (8 * pass)) & 0xFF]++] = text;
        texts.swap(spare);
    }
    const auto textOf = [&](const TrieText& text) {
        const auto piece = index.piece(text.token);
        return piece.substr(piece.size() - text.length);
    };
    for (std::size_t start = 0; start < texts.size();) {
        std::size_t end = start + 1;
        while (end < texts.size() && texts[end].head == texts[start].head) ++end;
        if (end - start > 1)
            std::sort(texts.begin() + static_cast<std::ptrdiff_t>(start), texts.begin() + static_cast<std::ptrdiff_t>(end),
                      [&](const TrieText& a, const TrieText& b) {
                          const auto left = textOf(a), right = textOf(b);
                          return left != right ? left < right : a.token < b.token;
                      });
        start = end;
    }
}

// Sorted, each text shares a prefix with the one before and adds nodes for the rest; the path
// from the root to the current text is kept on `open`, a heap vector, not the stack. What two
// neighbours share is read off their heads, and a text's bytes are read only past its eighth.
VocabularyIndex::Trie buildTrie(const VocabularyIndex& index, std::vector<TrieText> texts) {
    sortByText(index, texts);
    const auto bytesOf = [&](const TrieText& text) {
        const auto piece = index.piece(text.token);
        return piece.data() + (piece.size() - text.length);
    };
    // What each text shares with the one before; counted first, the nodes are allocated once.
    std::vector<std::uint32_t> shared(texts.size());
    std::size_t nodeCount = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& text = texts[i];
        std::uint32_t common = 0;
        if (i > 0) {
            const auto& previous = texts[i - 1];
            const auto shorter = std::min(previous.length, text.length);
            if (previous.head != text.head) {
                common = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::countl_zero(previous.head ^ text.head) / 8), shorter);
            } else if (shorter <= 8) {
                common = shorter;
            } else {
                const char* left = bytesOf(previous);
                const char* right = bytesOf(text);
                common = 8;
                while (common < shorter && left[common] == right[common]) ++common;
            }
        }
        shared[i] = common;
        if (common < text.length) nodeCount += text.length - common;
    }

    VocabularyIndex::Trie trie;
    auto& nodes = trie.nodes;
    nodes.reserve(nodeCount);
    trie.tokens.reserve(texts.size());
    std::vector<std::uint32_t> open;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& text = texts[i];
        const auto position = static_cast<std::uint32_t>(trie.tokens.size());
        trie.tokens.push_back(text.token);
        trie.longest = std::max(trie.longest, text.length);
        const std::uint32_t common = shared[i];
        if (common == text.length && !open.empty()) {
            // The same text again: another token on the node already there.
            ++nodes[open.back()].tokensEnd;
            continue;
        }
        while (open.size() > common) {
            nodes[open.back()].end = static_cast<std::uint32_t>(nodes.size());
            open.pop_back();
        }
        std::uint32_t at = common;
        for (; at < std::min<std::uint32_t>(text.length, 8); ++at) {
            open.push_back(static_cast<std::uint32_t>(nodes.size()));
            nodes.push_back({at + 1, 0, 0, 0, static_cast<unsigned char>(text.head >> (56 - 8 * at))});
        }
        if (at < text.length) {
            const char* bytes = bytesOf(text);
            for (; at < text.length; ++at) {
                open.push_back(static_cast<std::uint32_t>(nodes.size()));
                nodes.push_back({at + 1, 0, 0, 0, static_cast<unsigned char>(bytes[at])});
            }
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
    std::vector<TrieText> exits;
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
            if (isPrintable(before) && isWholeUtf8(before)) exits.push_back(trieText(token, text.substr(exit)));
        }
    }
    tables->stringExits = buildTrie(*this, std::move(exits));
    stringTables_ = std::move(tables);
    return *stringTables_;
}

const VocabularyIndex::Trie& VocabularyIndex::pieces() const {
    if (pieces_) return *pieces_;
    checkIndexable();
    std::vector<TrieText> texts;
    texts.reserve(static_cast<std::size_t>(size()));
    for (llama_token token = 0; token < size(); ++token)
        if (isRecordPiece(token)) texts.push_back(trieText(token, piece(token)));
    pieces_ = std::make_unique<Trie>(buildTrie(*this, std::move(texts)));
    return *pieces_;
}

}  // namespace kestrive::platform::llama
