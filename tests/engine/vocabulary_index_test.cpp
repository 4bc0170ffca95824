// The index's tries against the plain definition of a preorder byte trie: its nodes are every
// prefix of every text, in byte order, a prefix before what extends it. The index builds them
// from sorted texts and reads most bytes off an eight-byte head, so the fixture holds texts that
// share that head, differ only past it, end inside it, hold zero bytes (which pad a short head),
// bytes above 0x7F (which sort after ASCII), and the same text on several tokens.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "platform/utf8.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

using Texts = std::vector<std::pair<llama_token, std::string>>;

// The trie of `texts` straight from the definition.
VocabularyIndex::Trie expectedTrie(const Texts& texts) {
    std::map<std::string_view, std::vector<llama_token>> endingAt;
    std::vector<std::string_view> order;
    VocabularyIndex::Trie trie;
    for (const auto& [token, text] : texts) {
        endingAt[text].push_back(token);
        for (std::size_t length = 1; length <= text.size(); ++length) order.push_back(std::string_view(text).substr(0, length));
        trie.longest = std::max<std::uint32_t>(trie.longest, static_cast<std::uint32_t>(text.size()));
    }
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    for (std::size_t at = 0; at < order.size(); ++at) {
        const auto& prefix = order[at];
        auto end = at + 1;
        while (end < order.size() && order[end].starts_with(prefix)) ++end;
        // A node no text ends at has the empty range at 0.
        VocabularyIndex::TrieNode node{static_cast<std::uint32_t>(prefix.size()), static_cast<std::uint32_t>(end), 0, 0,
                                       static_cast<unsigned char>(prefix.back())};
        if (const auto found = endingAt.find(prefix); found != endingAt.end()) {
            std::vector<llama_token> tokens = found->second;
            std::sort(tokens.begin(), tokens.end());
            node.tokensBegin = static_cast<std::uint32_t>(trie.tokens.size());
            trie.tokens.insert(trie.tokens.end(), tokens.begin(), tokens.end());
            node.tokensEnd = static_cast<std::uint32_t>(trie.tokens.size());
        }
        trie.nodes.push_back(node);
    }
    return trie;
}

void expectSameTrie(const VocabularyIndex::Trie& built, const VocabularyIndex::Trie& expected, const std::string& what) {
    EXPECT_EQ(built.longest, expected.longest) << what;
    EXPECT_EQ(built.tokens, expected.tokens) << what;
    ASSERT_EQ(built.nodes.size(), expected.nodes.size()) << what;
    for (std::size_t at = 0; at < built.nodes.size(); ++at) {
        const auto& a = built.nodes[at];
        const auto& b = expected.nodes[at];
        ASSERT_TRUE(a.depth == b.depth && a.end == b.end && a.tokensBegin == b.tokensBegin &&
                    a.tokensEnd == b.tokensEnd && a.byte == b.byte)
            << what << ": node " << at << " is (" << a.depth << ", " << a.end << ", " << a.tokensBegin << ", "
            << a.tokensEnd << ", " << int(a.byte) << "), expected (" << b.depth << ", " << b.end << ", "
            << b.tokensBegin << ", " << b.tokensEnd << ", " << int(b.byte) << ")";
    }
}

// What the piece trie holds: every piece but the empty ones and ends of generation.
Texts recordPieces(const VocabularyIndex& index) {
    Texts texts;
    for (llama_token token = 0; token < index.size(); ++token)
        if (!index.piece(token).empty() && !index.endsGeneration(token)) texts.emplace_back(token, index.piece(token));
    return texts;
}

// What the string-exit trie holds: from the first quote or backslash on, for the pieces whose
// bytes before it could sit in a string's body as they are (no control byte, no cut character).
Texts stringExits(const VocabularyIndex& index) {
    Texts texts;
    for (const auto& [token, piece] : recordPieces(index)) {
        const auto exit = piece.find_first_of("\"\\");
        if (exit == std::string::npos) continue;
        const auto before = piece.substr(0, exit);
        if (std::any_of(before.begin(), before.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) continue;
        std::size_t at = 0;
        while (at < before.size() && kestrive::platform::utf8CharacterLength(before, at) > 0)
            at += kestrive::platform::utf8CharacterLength(before, at);
        if (at == before.size()) texts.emplace_back(token, piece.substr(exit));
    }
    return texts;
}

std::vector<std::string> awkwardPieces() {
    using namespace std::string_literals;
    return {
        "",           "a",           "ab",          "abcdefg",     "abcdefgh",     "abcdefgh",
        "abcdefghi",  "abcdefghij",  "abcdefghik",  "abcdefgha",   "abcdefgh\0"s,  "ab\0"s,
        "ab\0\0"s,    "ab\0c"s,      "xy",          "xy\0z"s,      "\0"s,          "\0\0\0\0\0\0\0\0\0"s,
        "\xFF",       "\xFF\xFF",    "\x80",        "\xC3\xA9",    "zzzzzzzz",     std::string(24, 'z'),
        std::string(24, 'z'),        std::string(23, 'z') + "y", "\"",         "\",\"",        "x\"",
        "\xC3\xA9\"",  "\\n",         "\\u00e9",     "\x01\"",      "\xC3\"",       "abcdefgh\"ij",
        "abcdefgh\"ik", "abcdefghijklmn\\",          std::string(300, 'q'),       std::string(300, 'q') + "r",
        std::string(299, 'q') + "\"", "</s>",       "a",           "b",
    };
}

TEST(VocabularyIndex, TriesAreThoseTheirTextsDefine) {
    const auto pieces = awkwardPieces();
    std::vector<bool> ends(pieces.size(), false);
    ends[pieces.size() - 3] = true;  // "</s>"
    const VocabularyIndex index(pieces, ends);
    expectSameTrie(index.pieces(), expectedTrie(recordPieces(index)), "pieces");
    expectSameTrie(index.stringTables().stringExits, expectedTrie(stringExits(index)), "string exits");
}

// Real vocabularies: byte-level BPE (every byte a token), SentencePiece with byte fallback, and
// the largest installed, Qwen2's 151k tokens.
TEST(VocabularyIndex, TriesOfInstalledVocabulariesAreThoseTheirTextsDefine) {
    quietEngine();
    for (const char* name : {"ggml-vocab-starcoder.gguf", "ggml-vocab-llama-spm.gguf", "ggml-vocab-qwen2.gguf"}) {
        auto params = llama_model_default_params();
        params.vocab_only = true;
        const auto path = std::filesystem::path(KESTRIVE_VOCAB_DIR) / name;
        std::unique_ptr<llama_model, decltype(&llama_model_free)> model(llama_model_load_from_file(path.c_str(), params),
                                                                        &llama_model_free);
        ASSERT_NE(model, nullptr) << name;
        const VocabularyIndex index(llama_model_get_vocab(model.get()));
        expectSameTrie(index.pieces(), expectedTrie(recordPieces(index)), std::string(name) + " pieces");
        expectSameTrie(index.stringTables().stringExits, expectedTrie(stringExits(index)), std::string(name) + " string exits");
    }
}

}  // namespace
}  // namespace kestrive::engine_test
