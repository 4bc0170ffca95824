// Where the platform's window ends a request: before decoding when the prompt leaves no room, and
// during decoding when the reply runs into it; a token cap inside the window ends it first.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/generation_error.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/prompt_bound.h"
#include "platform/llama/decoding/vocabulary_index.h"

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

// The edges are the same whatever the window's size: a small one shows them without thousands of
// decoding steps.
TEST(ContextWindow, EndsTheRequestWhereTheWindowEnds) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    const llama_vocab* vocab = llama_model_get_vocab(model);
    constexpr int kWindow = 96;

    const struct {
        const char* name;
        int promptTokens;
        std::optional<std::int64_t> cap;
        bool outcomeIsCap;  // otherwise exceededContextWindowSize
    } cases[] = {
        {"prompt fills the window", kWindow, std::nullopt, false},
        {"prompt fills the window, cap set", kWindow, 1, false},
        {"prompt beyond the window", kWindow + 1, std::nullopt, false},
        {"reply runs into the window", kWindow - 4, std::nullopt, false},
        {"reply runs into the window before the cap", kWindow - 4, 10, false},
        {"cap inside the window", kWindow - 4, 3, true},
        {"one token of room, cap one", kWindow - 1, 1, true},
    };
    for (const auto& c : cases) {
        const RecordSyntax record(longRecord());
        const GenerationOptions options{std::nullopt, 0.1, c.cap};
        const auto prompt = promptOfTokens(vocab, c.promptTokens);
        try {
            const auto generation = generate(model, {prompt, 0, prompt.size()}, options, &record, kWindow);
            EXPECT_TRUE(c.outcomeIsCap) << c.name << ": ended at the cap";
            EXPECT_TRUE(generation.reachedTokenCap) << c.name;
        } catch (const GenerationError& error) {
            EXPECT_FALSE(c.outcomeIsCap) << c.name << ": window exceeded";
            EXPECT_EQ(error.which, GenerationError::Case::exceededContextWindowSize) << c.name;
        }
    }
}

// The bound refuses a prompt on its length alone, so it must never refuse one that fits: no text
// may come out in fewer tokens than its length over the bound's bytes per token. Texts that
// tokenizers squeeze hardest: runs of spaces and of one letter, a long unknown word, and special
// tokens' text, which a vocabulary may let swallow the spaces around it.
TEST(ContextWindow, LongestFittingPromptNeverRefusesAPromptThatFits) {
    std::mt19937 random(11);
    // Prompts come from JSON: well-formed UTF-8, here of code points anywhere up to U+07FF.
    std::string randomText;
    for (int i = 0; i < 2000; ++i) {
        const unsigned point = 1 + random() % 0x7FF;
        if (point < 0x80) {
            randomText.push_back(static_cast<char>(point));
        } else {
            randomText.push_back(static_cast<char>(0xC0 | (point >> 6)));
            randomText.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
    const std::string texts[] = {
        std::string(4000, ' '),
        std::string(4000, '\n'),
        std::string(4000, 'a'),
        "pneumono" + std::string(3000, 'z') + "osis",
        "Once upon a time there was a little girl who liked to play outside in the sun.",
        "   <|endoftext|>    <|im_start|>   <s>  </s> [CLS]    [SEP]  [MASK]    <mask>   <|end|>   ",
        randomText,
    };
    const struct {
        const char* vocabulary;
        bool bounded;  // WordPiece reads an unknown word of any length as one token
    } cases[] = {
        {"ggml-vocab-llama-spm.gguf", true}, {"ggml-vocab-llama-bpe.gguf", true}, {"ggml-vocab-phi-3.gguf", true},
        {"ggml-vocab-gemma-4.gguf", true},   {"ggml-vocab-bert-bge.gguf", false},
    };
    for (const auto& c : cases) {
        auto params = llama_model_default_params();
        params.vocab_only = true;
        llama_model* model = llama_model_load_from_file((std::filesystem::path(KESTRIVE_VOCAB_DIR) / c.vocabulary).c_str(), params);
        ASSERT_NE(model, nullptr) << c.vocabulary;
        const llama_vocab* vocab = llama_model_get_vocab(model);
        const auto bound = longestFittingPromptBytes(vocab);
        EXPECT_EQ(bound != SIZE_MAX, c.bounded) << c.vocabulary;
        if (bound != SIZE_MAX) {
            const auto bytesPerToken = bound / kContextWindow;
            for (const auto& text : texts) {
                const int32_t count = -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0,
                                                      /*add_special=*/false, /*parse_special=*/false);
                EXPECT_LE(text.size(), static_cast<std::size_t>(count) * bytesPerToken)
                    << c.vocabulary << ": " << count << " tokens for " << text.substr(0, 40);
            }
        }
        llama_model_free(model);
    }
}

// The bound reads the record decoder's pieces, rendered without special text, where it once
// rendered every token again with it: the two agree on every token plain text can become (all
// but control and unknown ones), user-defined tokens included, so the bound is what it was.
TEST(ContextWindow, BoundIsTheLongestPieceRenderedWithSpecialText) {
    int userDefined = 0;
    // SentencePiece, and two with user-defined tokens; all three bounded.
    for (const char* name : {"ggml-vocab-llama-spm.gguf", "ggml-vocab-gemma-4.gguf", "ggml-vocab-qwen2.gguf"}) {
        auto params = llama_model_default_params();
        params.vocab_only = true;
        llama_model* model = llama_model_load_from_file((std::filesystem::path(KESTRIVE_VOCAB_DIR) / name).c_str(), params);
        ASSERT_NE(model, nullptr) << name;
        const llama_vocab* vocab = llama_model_get_vocab(model);
        const auto& index = VocabularyIndex::of(vocab);
        std::size_t longest = 1;
        bool swallowsSpaces = false;
        for (llama_token token = 0; token < llama_vocab_n_tokens(vocab); ++token) {
            const int attributes = llama_vocab_get_attr(vocab, token);
            if (attributes & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) continue;
            swallowsSpaces = swallowsSpaces || (attributes & (LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP));
            userDefined += (attributes & LLAMA_TOKEN_ATTR_USER_DEFINED) != 0;
            std::string special(512, '\0');
            const int32_t length = llama_token_to_piece(vocab, token, special.data(), static_cast<int32_t>(special.size()), 0, true);
            ASSERT_GE(length, 0) << name << ": token " << token;
            special.resize(static_cast<std::size_t>(length));
            ASSERT_EQ(index.piece(token), special) << name << ": token " << token;
            longest = std::max(longest, special.size());
        }
        const auto bound = longestFittingPromptBytes(vocab);
        EXPECT_FALSE(swallowsSpaces) << name;
        EXPECT_EQ(bound, longest * kContextWindow) << name;
        llama_model_free(model);
    }
    EXPECT_GT(userDefined, 0) << "no user-defined token: the case where the renderings could differ is not checked";
}

// A prompt far past the bound is refused before the tokenizer sees it: tokenizing 64 MB would
// take gigabytes, which the child below does not have.
TEST(ContextWindow, PromptPastTheBoundIsRefusedWithoutTokenizing) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    ASSERT_NE(model, nullptr);
    ASSERT_LT(modelFile().longestFittingPromptBytes, std::size_t(1) << 20);

    const std::string prompt(std::size_t(64) << 20, 'x');
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t(256) << 20);
        const rlimit memory{limit, limit};
        ::setrlimit(RLIMIT_AS, &memory);
        const char* outcome = "tokenized";
        try {
            tokenizePrompt(llama_model_get_vocab(model), {prompt, 0, prompt.size()});
        } catch (const GenerationError& error) {
            outcome = error.which == GenerationError::Case::exceededContextWindowSize ? "context-window" : "other error";
        } catch (...) {
            outcome = "failed";
        }
        ::write(pipeEnds[1], outcome, std::strlen(outcome));
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string outcome;
    char buffer[64];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, got);
    ::close(pipeEnds[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(outcome, "context-window");
}

}  // namespace
}  // namespace kestrive::engine_test
