#include "platform/llama/decoding/vocabulary_index.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/huge_page_heap.h"
#include "platform/utf8.h"

namespace kestrive::platform::llama {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// Eight bytes as one number, the first lowest. The index keeps kWordSlack bytes after its last
// piece, so that a word read at any byte of any piece stays inside its own buffer.
constexpr std::size_t kWordSlack = 7;
std::uint64_t wordAt(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// Of a word read at a text of `length` bytes, those that belong to it.
std::uint64_t withinText(std::uint64_t word, std::size_t length) {
    return length >= 8 ? word : word & ((std::uint64_t(1) << (8 * length)) - 1);
}

bool isWholeUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto length = utf8CharacterLength(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Which kinds of byte a piece holds, of those a string's body cares about: most pieces hold
// none, and eight bytes at a time settle them without a branch per byte.
struct ByteKinds {
    bool control;  // below 0x20
    bool high;     // part of a multi-byte character, or of none
    bool exit;     // a quote or backslash
};

ByteKinds byteKindsOf(std::string_view text) {
    // Nonzero when some byte of `word` is below `bound` (at most 0x80).
    const auto anyBelow = [](std::uint64_t word, std::uint64_t bound) { return (word - kOnes * bound) & ~word & kHighs; };
    std::uint64_t control = 0, high = 0, exit = 0;
    for (std::size_t at = 0; at < text.size(); at += 8) {
        // Past the text's end, a byte of no kind.
        const auto own = withinText(~std::uint64_t(0), text.size() - at);
        const auto word = (wordAt(text.data() + at) & own) | (kOnes * 'a' & ~own);
        control |= anyBelow(word, 0x20);
        high |= word & kHighs;
        exit |= anyBelow(word ^ (kOnes * '"'), 1) | anyBelow(word ^ (kOnes * '\\'), 1);
    }
    return {control != 0, high != 0, exit != 0};
}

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

// The index's pieces as the trie builder reads them.
struct PieceBytes {
    const char* bytes;
    const std::size_t* ends;

    const char* textOf(const TrieText& text) const { return bytes + ends[text.token + 1] - text.length; }
    // Whether `a` sorts before `b`, by text then token, for texts with the same head: the rest
    // is compared eight bytes at a time, a text's end reading as zeros, and of two that read the
    // same, the shorter is a prefix of the other.
    bool before(const TrieText& a, const TrieText& b) const {
        const char* left = textOf(a);
        const char* right = textOf(b);
        for (std::uint32_t at = 8; at < a.length || at < b.length; at += 8) {
            const auto x = at < a.length ? __builtin_bswap64(withinText(wordAt(left + at), a.length - at)) : 0;
            const auto y = at < b.length ? __builtin_bswap64(withinText(wordAt(right + at), b.length - at)) : 0;
            if (x != y) return x < y;
        }
        return a.length != b.length ? a.length < b.length : a.token < b.token;
    }
    // Sorted, the texts lie anywhere in the pieces: where one begins is fetched `ahead` texts
    // before it is read, its bytes half as far ahead.
    void fetch(const std::vector<TrieText>& texts, std::size_t at, std::size_t ahead) const {
        if (at + ahead < texts.size()) __builtin_prefetch(ends + texts[at + ahead].token + 1);
        if (at + ahead / 2 < texts.size() && texts[at + ahead / 2].length > 8) __builtin_prefetch(textOf(texts[at + ahead / 2]) + 8);
    }
};

TrieText trieText(llama_token token, std::string_view text) {
    return {__builtin_bswap64(withinText(wordAt(text.data()), text.size())), token, static_cast<std::uint32_t>(text.size())};
}

// How many bytes two texts in order share, most often read off their heads alone.
std::uint32_t sharedPrefix(const PieceBytes& pieces, const TrieText& previous, const TrieText& text) {
    const auto shorter = std::min(previous.length, text.length);
    if (previous.head != text.head)
        return std::min(static_cast<std::uint32_t>(std::countl_zero(previous.head ^ text.head) / 8), shorter);
    if (shorter <= 8) return shorter;
    const char* left = pieces.textOf(previous);
    const char* right = pieces.textOf(text);
    std::uint32_t common = 8;
    while (common < shorter && left[common] == right[common]) ++common;
    return common;
}

// What the trie builder needs of the sorted texts besides their order.
struct SortedTexts {
    std::vector<std::uint32_t> shared;  // what each text shares with the one before
    std::size_t nodes = 0;
    std::uint32_t longest = 0;
};

// Sorted by text, then token. The heads order most texts without their bytes: they are sorted
// a byte a pass, least significant first, each pass a stable counting sort through a second
// buffer, so equal heads keep the order the texts came in, which is by token. Only texts that
// share a head are compared whole, and what each text shares with the one before is worked out
// while they are at hand.
SortedTexts sortByText(const PieceBytes& pieces, std::vector<TrieText>& texts) {
    constexpr int kPasses = 8;
    const auto digit = [](std::uint64_t head, int pass) { return (head >> (8 * pass)) & 0xFF; };
    std::vector<std::uint32_t> counts(kPasses * 256, 0);
    for (const auto& text : texts)
        for (int pass = 0; pass < kPasses; ++pass) ++counts[pass * 256 + digit(text.head, pass)];
    std::vector<TrieText> spare(texts.size());
    for (int pass = 0; pass < kPasses; ++pass) {
        const auto count = counts.begin() + pass * 256;
        // A digit every head shares moves nothing.
        if (std::find(count, count + 256, texts.size()) != count + 256) continue;
        std::uint32_t next = 0;
        for (auto slot = count; slot != count + 256; ++slot) next += std::exchange(*slot, next);
        for (const auto& text : texts) spare[count[digit(text.head, pass)]++] = text;
        texts.swap(spare);
    }
    SortedTexts sorted;
    sorted.shared.resize(texts.size());
    for (std::size_t start = 0; start < texts.size();) {
        std::size_t end = start + 1;
        while (end < texts.size() && texts[end].head == texts[start].head) ++end;
        if (end - start > 1) {
            // Their bytes lie anywhere: all of them are asked for before the first is compared.
            for (auto at = start; at < end; ++at) __builtin_prefetch(pieces.ends + texts[at].token + 1);
            for (auto at = start; at < end; ++at) __builtin_prefetch(pieces.textOf(texts[at]) + 8);
            std::sort(texts.begin() + static_cast<std::ptrdiff_t>(start), texts.begin() + static_cast<std::ptrdiff_t>(end),
                      [&](const TrieText& a, const TrieText& b) { return pieces.before(a, b); });
        }
        for (auto at = start; at < end; ++at) {
            const auto common = at > 0 ? sharedPrefix(pieces, texts[at - 1], texts[at]) : 0;
            sorted.shared[at] = common;
            sorted.nodes += texts[at].length - common;
            sorted.longest = std::max(sorted.longest, texts[at].length);
        }
        start = end;
    }
    return sorted;
}

// Sorted, each text shares a prefix with the one before and adds nodes for the rest; the path
// from the root to the current text is kept on `open`, a heap vector, not the stack. A node's
// byte comes off the text's head, and a text's bytes are read only past its eighth.
VocabularyIndex::Trie buildTrie(const PieceBytes& pieces, std::vector<TrieText> texts) {
    // Everything allocated below is fresh pages: at 151k tokens, thousands of 4 KiB first
    // touches would cost as much as the sort. At most a node per byte of text, and a 2 MiB page
    // of room for the space's start, which is not aligned to one. A trie of a few pages (the
    // string exits) leaves the heap as it is.
    std::size_t bytes = 0;
    for (const auto& text : texts) bytes += text.length;
    const auto fresh = texts.size() * (sizeof(TrieText) + 2 * sizeof(std::uint32_t)) + bytes * sizeof(VocabularyIndex::TrieNode);
    if (fresh >= (std::size_t(4) << 20)) reserveHugePageHeap((std::size_t(2) << 20) + fresh);
    const auto sorted = sortByText(pieces, texts);
    VocabularyIndex::Trie trie;
    trie.longest = sorted.longest;
    auto& nodes = trie.nodes;
    nodes.reserve(sorted.nodes);
    trie.tokens.resize(texts.size());
    // open[d] is the node at depth d + 1 on the path to the text before; `depth` of them are.
    std::vector<std::uint32_t> open(trie.longest);
    std::uint32_t depth = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        pieces.fetch(texts, i, 32);
        const auto& text = texts[i];
        const auto position = static_cast<std::uint32_t>(i);
        trie.tokens[i] = text.token;
        const std::uint32_t common = sorted.shared[i];
        if (common == text.length && depth > 0) {
            // The same text again: another token on the node already there.
            ++nodes[open[depth - 1]].tokensEnd;
            continue;
        }
        const auto here = static_cast<std::uint32_t>(nodes.size());
        for (; depth > common; --depth) nodes[open[depth - 1]].end = here;
        const char* bytes = text.length > 8 ? pieces.textOf(text) : nullptr;
        for (; depth < text.length; ++depth) {
            const auto byte = depth < 8 ? static_cast<unsigned char>(text.head >> (56 - 8 * depth))
                                        : static_cast<unsigned char>(bytes[depth]);
            open[depth] = static_cast<std::uint32_t>(nodes.size());
            nodes.push_back({depth + 1, 0, 0, 0, byte});
        }
        nodes.back().tokensBegin = position;
        nodes.back().tokensEnd = position + 1;
    }
    for (; depth > 0; --depth) nodes[open[depth - 1]].end = static_cast<std::uint32_t>(nodes.size());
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
    const auto count = static_cast<std::size_t>(std::max(0, llama_vocab_n_tokens(vocab)));
    ends_.resize(count + 1);
    endsGeneration_.assign(count, false);
    // Pieces are rendered straight into place, into room that is grown, by doubling, only
    // while less is left than most pieces need: a few bytes each, rarely more than eight.
    constexpr std::size_t kRoom = 256;
    bytes_.resize(count * 8 + kRoom);
    std::size_t used = 0;
    for (std::size_t token = 0; token < count; ++token) {
        const auto id = static_cast<llama_token>(token);
        if (bytes_.size() - used < kRoom) bytes_.resize(2 * bytes_.size());
        // special=false: control tokens (a template's turn markers) are not part of the reply's text.
        int32_t length = llama_token_to_piece(vocab, id, bytes_.data() + used, static_cast<int32_t>(kRoom), 0, false);
        if (length < 0) {
            const auto needed = static_cast<std::size_t>(-static_cast<int64_t>(length));
            if (bytes_.size() - used < needed) bytes_.resize(std::max(2 * bytes_.size(), used + needed));
            length = llama_token_to_piece(vocab, id, bytes_.data() + used, -length, 0, false);
            if (length < 0) throw std::runtime_error("llama.cpp could not render a token");
        }
        used += static_cast<std::size_t>(length);
        ends_[token + 1] = used;
        if (llama_vocab_is_eog(vocab, id)) endsGeneration_[token] = true;
    }
    bytes_.resize(used);
    bytes_.append(kWordSlack, '\0');
}

VocabularyIndex::VocabularyIndex(const std::vector<std::string>& pieces, const std::vector<bool>& endsGeneration)
    : endsGeneration_(endsGeneration) {
    ends_.push_back(0);
    for (const auto& piece : pieces) {
        bytes_ += piece;
        ends_.push_back(bytes_.size());
    }
    bytes_.append(kWordSlack, '\0');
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
    const auto index = static_cast<std::size_t>(token);
    return ends_[index + 1] != ends_[index] && !endsGeneration_[index];
}

const VocabularyIndex::StringTables& VocabularyIndex::stringTables() const {
    std::call_once(stringTablesBuilt_, [this] { buildStringTables(); });
    return *stringTables_;
}

void VocabularyIndex::buildStringTables() const {
    checkIndexable();
    auto tables = std::make_unique<StringTables>();
    tables->plainString = TokenSet(size());
    std::vector<TrieText> exits;
    for (llama_token token = 0; token < size(); ++token) {
        if (!isRecordPiece(token)) continue;
        const auto text = piece(token);
        const auto kinds = byteKindsOf(text);
        if (!kinds.exit) {
            if (!kinds.control && (!kinds.high || isUtf8Prefix(text))) tables->plainString.insert(token);
            continue;
        }
        const auto exit = text.find_first_of("\"\\");
        const auto before = text.substr(0, exit);
        // A character cut short by the quote, or a control byte, is refused whatever follows.
        if ((!kinds.control || isPrintable(before)) && (!kinds.high || isWholeUtf8(before)))
            exits.push_back(trieText(token, text.substr(exit)));
    }
    tables->stringExits = buildTrie({bytes_.data(), ends_.data()}, std::move(exits));
    stringTables_ = std::move(tables);
}

const VocabularyIndex::Trie& VocabularyIndex::pieces() const {
    std::call_once(piecesBuilt_, [this] { buildPieces(); });
    return *pieces_;
}

void VocabularyIndex::buildPieces() const {
    checkIndexable();
    std::vector<TrieText> texts;
    texts.reserve(static_cast<std::size_t>(size()));
    for (llama_token token = 0; token < size(); ++token)
        if (isRecordPiece(token)) texts.push_back(trieText(token, piece(token)));
    pieces_ = std::make_unique<Trie>(buildTrie({bytes_.data(), ends_.data()}, std::move(texts)));
}

}  // namespace kestrive::platform::llama
