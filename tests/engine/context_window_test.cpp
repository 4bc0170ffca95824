// Where the platform's window ends a request: before decoding when the prompt leaves no room, and
// during decoding when the reply runs into it; a token cap inside the window ends it first.

#include <string>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/generation_error.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file.h"
#include "platform/llama/model_file_testing.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;
using kestrive::platform::GenerationError;
using kestrive::platform::GenerationOptions;

// Cannot close before forty integers are written: far more tokens than any case leaves room for.
kestrive::platform::GenerationSchema longRecord() {
    kestrive::platform::GenerationSchema schema{"Long", std::nullopt, {}};
    for (int i = 0; i < 40; ++i)
        schema.properties.push_back({"n" + std::to_string(i), std::nullopt, kestrive::platform::ValueType::integer(), {}});
    return schema;
}

int tokenCount(const llama_vocab* vocab, const std::string& text) {
    return -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
}

// A prompt of exactly `count` tokens as the backend counts them.
std::string promptOfTokens(const llama_vocab* vocab, int count) {
    const auto repeated = [](int units) {
        std::string text;
        for (int i = 0; i < units; ++i) text += " a";
        return text;
    };
    int units = count;
    for (int tries = 0; tries < 8 && tokenCount(vocab, repeated(units)) != count; ++tries)
        units -= tokenCount(vocab, repeated(units)) - count;
    EXPECT_EQ(tokenCount(vocab, repeated(units)), count);
    return repeated(units);
}

TEST(ContextWindow, EndsTheRequestWhereTheWindowEnds) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    const llama_vocab* vocab = llama_model_get_vocab(model);

    const struct {
        const char* name;
        int promptTokens;
        std::optional<std::int64_t> cap;
        bool outcomeIsCap;  // otherwise exceededContextWindowSize
    } cases[] = {
        {"prompt fills the window", kContextWindow, std::nullopt, false},
        {"prompt fills the window, cap set", kContextWindow, 1, false},
        {"reply runs into the window", kContextWindow - 4, std::nullopt, false},
        {"reply runs into the window before the cap", kContextWindow - 4, 10, false},
        {"cap inside the window", kContextWindow - 4, 3, true},
        {"one token of room, cap one", kContextWindow - 1, 1, true},
    };
    for (const auto& c : cases) {
        const RecordSyntax record(longRecord());
        const GenerationOptions options{std::nullopt, 0.1, c.cap};
        const auto prompt = promptOfTokens(vocab, c.promptTokens);
        try {
            const auto generation = generate(model, {prompt, 0, prompt.size()}, options, &record);
            EXPECT_TRUE(c.outcomeIsCap) << c.name << ": ended at the cap";
            EXPECT_TRUE(generation.reachedTokenCap) << c.name;
        } catch (const GenerationError& error) {
            EXPECT_FALSE(c.outcomeIsCap) << c.name << ": window exceeded";
            EXPECT_EQ(error.which, GenerationError::Case::exceededContextWindowSize) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrive::engine_test
