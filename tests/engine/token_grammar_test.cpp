/*
 * Checks TokenGrammar against the vocabulary of a stories model: a matching text is fed in token
 * by token, and a malformed grammar must throw without writing to standard error. storiesVocab
 * selects the model file and hands out its vocabulary, and tokensOf spells a text in one-character
 * tokens so that each step of the grammar can be checked alone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "support/token_grammar.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

const llama_vocab* storiesVocab(const std::filesystem::path& stories) {
    // The file must be chosen before modelFile() is called, since that call takes no path.
    useModelFileForTesting(stories);
    return llama_model_get_vocab(modelFile().model);
}

// One token per character: the tokenizer would put SentencePiece's space before the first one.
std::vector<llama_token> tokensOf(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> tokens;
    for (const char c : text) {
        for (llama_token token = 0; token < llama_vocab_n_tokens(vocab); ++token) {
            char piece[8];
            // A piece longer than the buffer gives a negative result, so only one-byte pieces can
            // match.
            if (llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false) == 1 && piece[0] == c) {
                tokens.push_back(token);
                break;
            }
        }
    }
    EXPECT_EQ(tokens.size(), text.size());
    return tokens;
}

TEST(TokenGrammar, IsCompleteExactlyWhenTheWholeTextIsAccepted) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const llama_vocab* vocab = storiesVocab(stories);
    TokenGrammar grammar(vocab, R"(root ::= "{\"a\":" [0-9]+ "}")");
    const auto tokens = tokensOf(vocab, R"({"a":42})");
    EXPECT_FALSE(grammar.admits(tokensOf(vocab, "x").back()));
    for (const llama_token token : tokens) {
        // After {"a":4 the grammar is still incomplete, because the closing brace is missing.
        EXPECT_FALSE(grammar.isComplete());
        ASSERT_TRUE(grammar.admits(token));
        grammar.accept(token);
    }
    EXPECT_TRUE(grammar.isComplete());
}

// llama.cpp reports a grammar it cannot parse with fprintf(stderr), past the log callback.
TEST(TokenGrammar, UnparsableGrammarThrowsAndWritesNothingToStandardError) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const llama_vocab* vocab = storiesVocab(stories);
    const ScratchFolder folder;
    const auto captured = folder / "stderr";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
    EXPECT_THROW(TokenGrammar(vocab, "root ::= ( \"unclosed\""), std::runtime_error);
    // Whatever stdio still buffers must reach the file before the old descriptor is restored, or
    // the size check would miss it.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(std::filesystem::file_size(captured), 0u);
}

}  // namespace
}  // namespace kestrive::engine_test
