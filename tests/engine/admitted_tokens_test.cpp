// The whole-vocabulary admitted set (precomputed string tokens, trie walk) against the plain
// definition: each token's bytes stepped through the matcher alone. A small synthetic vocabulary
// holds the awkward pieces: empty, end of generation, split characters, escapes, and pieces of
// 40 KiB, as an untrusted model file may hold.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/generation_error.h"
#include "platform/llama/decoding/admitted_tokens.h"
#include "platform/llama/decoding/record_decoder.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/decoding/vocabulary_index.h"

namespace kestrive::engine_test {
namespace {

using kestrive::platform::GenerationError;
using kestrive::platform::GenerationSchema;
using kestrive::platform::ValueType;
using kestrive::platform::maximumCount;
using namespace kestrive::platform::llama;

const std::string kLong(40 * 1024, 'a');

// A token's id is its position here. Ids 0 and 1 must stay the empty piece and the end of
// generation, because endsGeneration() and later checks name them by number. "a" stands twice, so
// two ids share the same bytes and both must get the same answer.
std::vector<std::string> pieces() {
    return {"",        "</s>",  "{",      "\"",     "\",",   "\",\"",  "a",      "ab",    "abc",   "\xC3\xA9",
            "\xC3",    "\xA9",  "\xE2\x82", "\xAC", "\xFF",  "\xC0\xAF", "\\",    "\\n",   "\\u",   "00",
            "e9",      "d83d",  "de00", "\\ud83d", "\x01",  "\t",     "1",      "12",    "-",     "0",
            "9",       "]",     "],",   "}",      "[",     "[\"",    "x\"",    "\"]",   "\"],\"", ",",
            "tags",    "year",  ":",    "\":",    "a\"b",  "\"}",    "a",      kLong,   kLong + "\"", "\"" + kLong,
            "\"" + kLong + "\"", "\"" + kLong + "\\q"};
}

std::vector<bool> endsGeneration() {
    std::vector<bool> ends(pieces().size(), false);
    ends[1] = true;
    return ends;
}

// The replies and the forced text in these tests depend on this order of properties: closing the
// title leaves only `,"tags":` to follow. The first reply below fills `tags` to its maximum of
// two.
GenerationSchema story() {
    return {"Story",
            std::nullopt,
            {{"title", std::nullopt, ValueType::string(), {}},
             {"tags", std::nullopt, ValueType::arrayOf(ValueType::string()), {maximumCount(2)}},
             {"year", std::nullopt, ValueType::integer(), {}}}};
}

TEST(AdmittedTokens, WholeVocabularySetIsEveryTokenAdmittedAlone) {
    const VocabularyIndex index(pieces(), endsGeneration());
    const RecordSyntax syntax(story());
    AdmittedTokens admitted(syntax, index);
    // One set serves every state, so a token left over from an earlier collect() would show up as
    // a mismatch.
    TokenSet set(index.size());
    // Every state a reply passes through on the way to these, byte by byte: string bodies with
    // and without an escape or a character half done, list and integer positions, the end.
    const std::string replies[] = {
        R"({"title":"a\u00e9\ud83d\ude00\n)" "\xE2\x82\xAC" R"(","tags":["x","y"],"year":-120})",
        R"({"title":"aa","tags":[""],"year":0})",
    };
    int states = 0;
    for (const auto& reply : replies) {
        auto state = syntax.start();
        // The bound is inclusive so that the state after the last byte is compared too; the step
        // below is skipped there, as no byte is left.
        for (std::size_t at = 0; at <= reply.size(); ++at) {
            admitted.collect(state, set);
            for (llama_token token = 0; token < index.size(); ++token) {
                // The empty piece and the end of generation are expected to be absent in every
                // state, the complete one included, whatever the matcher says of their bytes.
                const bool alone = !index.piece(token).empty() && !index.endsGeneration(token) &&
                                   syntax.admits(state, index.piece(token));
                ASSERT_EQ(set.contains(token), alone) << "token " << token << " after " << at << " bytes of reply "
                                                      << reply.substr(0, std::min<std::size_t>(at, 60));
            }
            ++states;
            if (at < reply.size()) ASSERT_TRUE(syntax.step(state, static_cast<unsigned char>(reply[at])));
        }
        EXPECT_TRUE(RecordSyntax::isComplete(state));
    }
    // Each reply gives its length plus one states: 65 + 1 and 35 + 1 make 102. Shortening a reply
    // by a few bytes fails this check.
    EXPECT_GT(states, 100);
}

TEST(AdmittedTokens, KnowsTheAwkwardPiecesInAStringsBody) {
    const auto all = pieces();
    const VocabularyIndex index(all, endsGeneration());
    const RecordSyntax syntax(story());
    AdmittedTokens admitted(syntax, index);
    TokenSet set(index.size());
    auto state = syntax.start();
    // The loop below ignores what step() returns, so this check is what shows that the opening is
    // valid. The loop then takes the same bytes from the same state.
    ASSERT_TRUE(syntax.admits(state, R"({"title":"x)"));
    for (const char c : std::string(R"({"title":"x)")) syntax.step(state, static_cast<unsigned char>(c));
    admitted.collect(state, set);
    // Returns the lowest id with these bytes, so "a" gives its first entry. A missing piece
    // records a failure and falls back to id 0, which lets the remaining cases run.
    const auto tokenOf = [&](const std::string& piece) {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == piece && !endsGeneration()[i]) return static_cast<llama_token>(i);
        ADD_FAILURE() << "no piece " << piece;
        return llama_token(0);
    };
    const struct {
        std::string piece;
        bool admitted;
    } cases[] = {
        {"a", true},          {"\xC3\xA9", true},      {"\xC3", true},  {"\xE2\x82", true},
        {"\\n", true},        {"\\u", true},           {"\",\"", true}, {kLong, true},
        {kLong + "\"", true}, {"\xA9", false},         {"\xFF", false}, {"\xC0\xAF", false},
        {"\x01", false},      {"\t", false},           {"a\"b", false}, {"\"" + kLong, false},
        {"\"}", false},       {"\"" + kLong + "\\q", false},
    };
    for (const auto& c : cases) EXPECT_EQ(set.contains(tokenOf(c.piece)), c.admitted) << c.piece.substr(0, 8);
    // These two are checked by id because tokenOf() passes over tokens that end generation.
    EXPECT_FALSE(set.contains(0)) << "the empty piece";
    EXPECT_FALSE(set.contains(1)) << "end of generation";
}

// Forced text is spelled with the longest pieces the vocabulary has when no tokenizer is at hand,
// and a byte no piece starts with ends the reply as a decoding failure.
TEST(AdmittedTokens, ForcedTextIsSpelledByTheLongestPieces) {
    const auto tokenIn = [](const VocabularyIndex& index, const std::string& piece) {
        for (llama_token token = 0; token < index.size(); ++token)
            if (index.piece(token) == piece && !index.endsGeneration(token)) return token;
        ADD_FAILURE() << "no piece " << piece.substr(0, 8);
        return LLAMA_TOKEN_NULL;
    };
    const VocabularyIndex index(pieces(), endsGeneration());
    const RecordSyntax syntax(story());
    RecordDecoder decoder(syntax, index, nullptr);
    std::string text;
    std::vector<llama_token> batch;
    decoder.begin(text, batch);
    EXPECT_EQ(text, "{");
    // The inner catch checks which error it is and rethrows it, so that EXPECT_THROW still sees
    // the type. "tags" is the only piece that begins with `t`, and it does not match `title":`.
    EXPECT_THROW(
        {
            try {
                decoder.accept(tokenIn(index, "\""), text, batch);  // `title":`: no piece spells `t`
            } catch (const GenerationError& error) {
                EXPECT_EQ(error.which, GenerationError::Case::decodingFailure);
                throw;
            }
        },
        GenerationError);

    // With both "ti" and `title":` present, taking the first or shortest match would choose "ti"
    // and then find no piece for `tle":`.
    std::vector<std::string> spelled = pieces();
    for (const char* more : {"ti", "title\":"}) spelled.push_back(more);
    const VocabularyIndex fuller(spelled, std::vector<bool>(spelled.size(), false));
    RecordDecoder reader(syntax, fuller, nullptr);
    // Turns the batch back into pieces, to show how the text was split and not only what it says.
    const auto spell = [&] {
        std::vector<std::string> out;
        for (const llama_token token : batch) out.emplace_back(fuller.piece(token));
        return out;
    };
    text.clear();
    reader.begin(text, batch);
    reader.accept(tokenIn(fuller, "\""), text, batch);
    EXPECT_EQ(text, "{\"title\":");
    // The batch holds the accepted token followed by the forced ones.
    EXPECT_EQ(spell(), (std::vector<std::string>{"\"", "title\":"}));
    reader.accept(tokenIn(fuller, "\"" + kLong), text, batch);
    reader.accept(tokenIn(fuller, "\",\""), text, batch);
    EXPECT_EQ(text, "{\"title\":\"" + kLong + "\",\"tags\":");
    // The batch covers the last accept() alone, while `text` has grown since begin(). `tags":` has
    // no single piece, so it takes "tags" and then `":`, which is longer than the lone quote.
    EXPECT_EQ(spell(), (std::vector<std::string>{"\",\"", "tags", "\":"}));
}

}  // namespace
}  // namespace kestrive::engine_test
