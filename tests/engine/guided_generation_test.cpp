// Replies constrained to a record's schema, on a real (tiny, trained) model. Its words mean
// nothing, so only the shape of what comes back is checked, never its content.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "platform/backend.h"
#include "platform/generation_error.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/decoding/vocabulary_index.h"

namespace kestrive::engine_test {
namespace {

namespace backend = kestrive::platform::backend;
using kestrive::platform::GenerationError;
using kestrive::platform::GenerationOptions;
using kestrive::platform::GenerationSchema;
using kestrive::platform::ValueType;
using kestrive::platform::maximumCount;

// The fields are declared in an order that is not alphabetical, which the key order check below
// relies on. Only the bound on tags varies between tests.
GenerationSchema storySchema(std::size_t maximumTags) {
    return {"Story",
            std::nullopt,
            {{"title", "A short title", ValueType::string(), {}},
             {"tags", "Words about the story", ValueType::arrayOf(ValueType::string()), {maximumCount(maximumTags)}},
             {"year", std::nullopt, ValueType::integer(), {}}}};
}

// The temperature stays low but above zero, so replies are still sampled. A cap of nullopt sets no
// limit on the reply's tokens.
GenerationOptions options(std::optional<std::int64_t> cap) { return {std::nullopt, 0.1, cap}; }

// Runs the call and returns the case of the GenerationError it throws. If nothing is thrown, the
// failure is recorded here and refusal is returned, a case none of these tests expects, so the
// caller's comparison fails as well. An exception of another type is not caught and reaches the
// test framework.
GenerationError::Case failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const GenerationError& error) {
        return error.which;
    }
    ADD_FAILURE() << "no GenerationError";
    return GenerationError::Case::refusal;
}

class GuidedGeneration : public testing::Test {
protected:
    void SetUp() override {
        const auto stories = storiesModel();
        if (!stories) FAIL() << "tests/fixtures/stories260K.gguf is missing or not the expected file";
        // The model file has to be chosen before the session is opened and before any reply is
        // asked for.
        kestrive::platform::llama::useModelFileForTesting(*stories);
        session_ = backend::openSession({}, "You write stories.");
    }
    std::size_t session_ = 0;
};

TEST_F(GuidedGeneration, ContentIsTheRecordWithinItsBounds) {
    // A bound of 0 leaves the empty list as the only valid value of tags, 1 allows no second
    // element, and 3 allows several.
    for (const std::size_t maximumTags : {0, 1, 3}) {
        const auto content = backend::respondContent(session_, "Tell me a story.", storySchema(maximumTags), true, options(400));
        ASSERT_TRUE(content.is_object()) << content;
        // This must stop the test on failure: with fewer than three members, the std::next calls
        // below would step past the end.
        ASSERT_EQ(content.size(), 3u) << content;
        // Keys are read in iteration order, so this checks the order of the fields as well as
        // their names. Sorted keys would come out as tags, title, year and fail.
        const auto keys = std::vector<std::string>{content.begin().key(), std::next(content.begin()).key(),
                                                   std::next(content.begin(), 2).key()};
        EXPECT_EQ(keys, (std::vector<std::string>{"title", "tags", "year"})) << content;
        EXPECT_TRUE(content["title"].is_string()) << content;
        EXPECT_TRUE(content["year"].is_number_integer()) << content;
        // A lone JSON string has size 1 and iterates as itself, so without this check it could
        // pass the two below whenever the bound is at least 1.
        ASSERT_TRUE(content["tags"].is_array()) << content;
        EXPECT_LE(content["tags"].size(), maximumTags) << content;
        for (const auto& tag : content["tags"]) EXPECT_TRUE(tag.is_string()) << content;
    }
}

TEST_F(GuidedGeneration, SameRequestGivesTheSameContent) {
    // Both calls share one session, so equality also requires that the first reply leaves nothing
    // behind that changes the second.
    const auto first = backend::respondContent(session_, "Tell me a story.", storySchema(2), false, options(400));
    const auto second = backend::respondContent(session_, "Tell me a story.", storySchema(2), false, options(400));
    EXPECT_EQ(first, second);
}

TEST_F(GuidedGeneration, CapReachedBeforeTheRecordClosesIsADecodingFailure) {
    // Even the shortest record, {"title":"","tags":[],"year":0}, takes 31 characters, so three
    // tokens run out first. The call must then throw rather than return a partial record.
    EXPECT_EQ(failureOf([&] { backend::respondContent(session_, "Tell me a story.", storySchema(2), true, options(3)); }),
              GenerationError::Case::decodingFailure);
}

TEST_F(GuidedGeneration, SchemaTheGrammarCannotExpressIsAnUnsupportedGuide) {
    // Prompt and cap are those of the test that succeeds with up to 3 tags, so only the bound of
    // 100000 can account for the error.
    EXPECT_EQ(failureOf([&] { backend::respondContent(session_, "Tell me a story.", storySchema(100000), true, options(400)); }),
              GenerationError::Case::unsupportedGuide);
}

TEST_F(GuidedGeneration, PromptBeyondTheWindowFailsBeforeGenerating) {
    std::string prompt;
    // 9000 repeats of 17 characters make a prompt of 153,000 characters.
    for (int i = 0; i < 9000; ++i) prompt += "once upon a time ";
    // The clock starts once the prompt is built, so only the call itself is timed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { backend::respondContent(session_, prompt, storySchema(2), true, options(std::nullopt)); }),
              GenerationError::Case::exceededContextWindowSize);
    // Tokenizing is all it may take; decoding a window's worth of tokens takes seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// A model file is untrusted, and so is every token text in it. llama.cpp's grammar engine checked a
// token one character per stack frame and overflowed the stack on a piece of 40 KiB; the record
// decoder walks such a piece in a loop. Two tokens of a random-weight model become 40 KiB pieces
// that open or close a string, where the trie walk follows them to the end.
TEST(GuidedGenerationOnAnUntrustedVocabulary, PiecesOf40KiBEndInAReply) {
#ifndef KESTRIVE_RANDOM_BPE_MODEL
    GTEST_SKIP() << "no random-weight model was generated (tools/make-gguf not built)";
#else
    const ScratchFolder folder;
    const auto path = folder / "long-pieces.gguf";
    // One byte short of 40 KiB, since the quote added to each piece makes up the last: 40959 + 1 =
    // 40960.
    const std::string run(40 * 1024 - 1, 'a');
    writeEditedModel(KESTRIVE_RANDOM_BPE_MODEL, path, [&](gguf_context* gguf) {
        const auto tokensKey = gguf_find_key(gguf, "tokenizer.ggml.tokens");
        const auto typesKey = gguf_find_key(gguf, "tokenizer.ggml.token_type");
        std::vector<std::string> texts;
        // The texts are copied because the strings gguf returns belong to the array that is
        // replaced below.
        for (std::size_t i = 0; i < gguf_get_arr_n(gguf, tokensKey); ++i) texts.emplace_back(gguf_get_arr_str(gguf, tokensKey, i));
        std::vector<int32_t> types(static_cast<const int32_t*>(gguf_get_arr_data(gguf, typesKey)),
                                   static_cast<const int32_t*>(gguf_get_arr_data(gguf, typesKey)) + gguf_get_arr_n(gguf, typesKey));
        // Two of StarCoder's control tokens, which no merge produces, become ordinary text.
        texts[1] = "\"" + run;
        texts[2] = run + "\"";
        // Changing the text alone would not do: the record decoder never admits control tokens, so
        // the long pieces would never be tried.
        types[1] = types[2] = LLAMA_TOKEN_TYPE_NORMAL;
        std::vector<const char*> pointers;
        // Taken by reference and only after the edits, since each pointer is valid only while its
        // string in texts stays unchanged.
        for (const auto& text : texts) pointers.push_back(text.c_str());
        gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", pointers.data(), pointers.size());
        gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    });
    kestrive::platform::llama::useModelFileForTesting(path);
    ASSERT_NE(kestrive::platform::llama::modelFile().model, nullptr);
    const auto& index =
        kestrive::platform::llama::VocabularyIndex::of(llama_model_get_vocab(kestrive::platform::llama::modelFile().model));
    // Shows that the edited text reached the index unaltered; otherwise the replies below could
    // pass without meeting a long piece.
    ASSERT_EQ(index.piece(1), "\"" + run);
    ASSERT_EQ(index.pieces().longest, 40u * 1024);

    const auto session = backend::openSession({}, "Answer briefly.");
    for (const double temperature : {0.8, 1.5}) {
        // Either outcome is accepted, a whole record or a decodingFailure, because sampling may
        // spend the 60 tokens before the record closes. Any other error case fails the test, and a
        // stack overflow would end the program.
        try {
            const auto content =
                backend::respondContent(session, "Tell me a story.", storySchema(2), false, {std::nullopt, temperature, 60});
            EXPECT_EQ(content.size(), 3u) << content;
        } catch (const GenerationError& error) {
            EXPECT_EQ(error.which, GenerationError::Case::decodingFailure) << "temperature " << temperature;
        }
    }
#endif
}

}  // namespace
}  // namespace kestrive::engine_test
