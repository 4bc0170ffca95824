// Replies constrained to a record's schema, on a real (tiny, trained) model. Its words mean
// nothing, so only the shape of what comes back is checked, never its content.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "platform/backend.h"
#include "platform/generation_error.h"
#include "platform/llama/model_file_testing.h"

namespace kestrive::engine_test {
namespace {

namespace backend = kestrive::platform::backend;
using kestrive::platform::GenerationError;
using kestrive::platform::GenerationOptions;
using kestrive::platform::GenerationSchema;
using kestrive::platform::ValueType;
using kestrive::platform::maximumCount;

GenerationSchema storySchema(std::size_t maximumTags) {
    return {"Story",
            std::nullopt,
            {{"title", "A short title", ValueType::string(), {}},
             {"tags", "Words about the story", ValueType::arrayOf(ValueType::string()), {maximumCount(maximumTags)}},
             {"year", std::nullopt, ValueType::integer(), {}}}};
}

GenerationOptions options(std::optional<std::int64_t> cap) { return {std::nullopt, 0.1, cap}; }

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
        if (!stories) GTEST_SKIP() << "stories260K.gguf is missing or not the expected file (shared/models)";
        kestrive::platform::llama::useModelFileForTesting(*stories);
        session_ = backend::openSession({}, "You write stories.");
    }
    std::size_t session_ = 0;
};

TEST_F(GuidedGeneration, ContentIsTheRecordWithinItsBounds) {
    for (const std::size_t maximumTags : {0, 1, 3}) {
        const auto content = backend::respondContent(session_, "Tell me a story.", storySchema(maximumTags), true, options(400));
        ASSERT_TRUE(content.is_object()) << content;
        ASSERT_EQ(content.size(), 3u) << content;
        const auto keys = std::vector<std::string>{content.begin().key(), std::next(content.begin()).key(),
                                                   std::next(content.begin(), 2).key()};
        EXPECT_EQ(keys, (std::vector<std::string>{"title", "tags", "year"})) << content;
        EXPECT_TRUE(content["title"].is_string()) << content;
        EXPECT_TRUE(content["year"].is_number_integer()) << content;
        ASSERT_TRUE(content["tags"].is_array()) << content;
        EXPECT_LE(content["tags"].size(), maximumTags) << content;
        for (const auto& tag : content["tags"]) EXPECT_TRUE(tag.is_string()) << content;
    }
}

TEST_F(GuidedGeneration, SameRequestGivesTheSameContent) {
    const auto first = backend::respondContent(session_, "Tell me a story.", storySchema(2), false, options(400));
    const auto second = backend::respondContent(session_, "Tell me a story.", storySchema(2), false, options(400));
    EXPECT_EQ(first, second);
}

TEST_F(GuidedGeneration, CapReachedBeforeTheRecordClosesIsADecodingFailure) {
    EXPECT_EQ(failureOf([&] { backend::respondContent(session_, "Tell me a story.", storySchema(2), true, options(3)); }),
              GenerationError::Case::decodingFailure);
}

TEST_F(GuidedGeneration, SchemaTheGrammarCannotExpressIsAnUnsupportedGuide) {
    EXPECT_EQ(failureOf([&] { backend::respondContent(session_, "Tell me a story.", storySchema(100000), true, options(400)); }),
              GenerationError::Case::unsupportedGuide);
}

TEST_F(GuidedGeneration, PromptBeyondTheWindowFailsBeforeGenerating) {
    std::string prompt;
    for (int i = 0; i < 9000; ++i) prompt += "once upon a time ";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { backend::respondContent(session_, prompt, storySchema(2), true, options(std::nullopt)); }),
              GenerationError::Case::exceededContextWindowSize);
    // Tokenizing is all it may take; decoding a window's worth of tokens takes seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace kestrive::engine_test
