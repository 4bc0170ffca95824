// Our record decoder's admitted tokens against llama.cpp's grammar engine, fed the GBNF form of
// the same record, over the vocabularies installed with llama.cpp. They must agree token for
// token, but where ours differs by design:
//   - UTF-8: llama.cpp's engine reads characters and lets bytes spell overlong forms, surrogates
//     and code points above U+10FFFF; ours refuses any token that begins a malformed character.
//   - int64: the GBNF form stops integers at 18 digits; ours takes 19, up to the int64 bounds.
//   - control tokens: llama.cpp's engine reads their template text (<|im_end|>), which the reply
//     never holds; ours never admits them.
// Any other difference fails. States are sampled along random replies and at a few fixed places,
// not exhausted.

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "platform/llama/decoding/admitted_tokens.h"
#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "platform/utf8.h"
#include "records/segmentation.h"
#include "support/schema_grammar.h"
#include "support/token_grammar.h"
#include "tasks/arbitrate.h"
#include "tasks/day_summary.h"
#include "tasks/name_window.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;
using kestrive::platform::GenerationSchema;

struct ModelDeleter {
    void operator()(llama_model* model) const { llama_model_free(model); }
};

std::unique_ptr<llama_model, ModelDeleter> vocabularyOnly(const std::string& name) {
    quietEngine();
    auto params = llama_model_default_params();
    params.vocab_only = true;
    const auto path = std::filesystem::path(KESTRIVE_VOCAB_DIR) / name;
    return std::unique_ptr<llama_model, ModelDeleter>(llama_model_load_from_file(path.c_str(), params));
}

std::string pieceWithSpecial(const llama_vocab* vocab, llama_token token) {
    std::string piece(256, '\0');
    const int32_t length = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
    piece.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return piece;
}

bool hasDigitRunOf(const std::string& text, std::size_t length) {
    std::size_t run = 0;
    for (const char c : text) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

struct Differences {
    int utf8 = 0;
    int int64 = 0;
    int control = 0;
};

// Compares the two admitted sets after `text`; fails on a difference of no known case.
void compare(const llama_vocab* vocab, const VocabularyIndex& index, const TokenSet& ours, TokenGrammar& grammar,
             const std::string& text, const std::string& where, Differences& differences) {
    std::vector<llama_token_data> candidates(static_cast<std::size_t>(index.size()));
    for (llama_token token = 0; token < index.size(); ++token) candidates[static_cast<std::size_t>(token)] = {token, 0.0f, 0.0f};
    llama_token_data_array all{candidates.data(), candidates.size(), -1, false};
    grammar.restrict(all);
    int reported = 0;
    for (llama_token token = 0; token < index.size(); ++token) {
        if (index.endsGeneration(token)) continue;
        const bool theirs = candidates[static_cast<std::size_t>(token)].logit != -INFINITY;
        if (ours.contains(token) == theirs) continue;
        const std::string piece(index.piece(token));
        if (theirs && piece != pieceWithSpecial(vocab, token)) {
            ++differences.control;
        } else if (theirs && !kestrive::platform::isUtf8Prefix(text + piece)) {
            ++differences.utf8;
        } else if (!theirs && hasDigitRunOf(text + piece, 19)) {
            ++differences.int64;
        } else if (reported++ < 5) {
            ADD_FAILURE() << where << ": token " << token << " '" << piece << "' after '" << text << "': ours "
                          << (theirs ? "refuses" : "admits") << ", llama.cpp's grammar "
                          << (theirs ? "admits" : "refuses");
        }
    }
}

const char* const kStructural = "\"[]{},-0123456789\\";

TEST(LlamaGrammarAgreement, AdmittedTokensAgreeButWhereOursDiffersByDesign) {
    const std::pair<const char*, GenerationSchema> records[] = {
        {"segment", kestrive::schemaOf<kestrive::GenSegmentation>()},
        {"arbitrate", kestrive::schemaOf<kestrive::GenMerges>()},
        {"name-window", kestrive::schemaOf<kestrive::GenWindowName>()},
        {"day-summary", kestrive::schemaOf<kestrive::GenDaySummary>()},
    };
    Differences differences;
    int compared = 0;
    for (const char* file : {"ggml-vocab-starcoder.gguf", "ggml-vocab-qwen2.gguf", "ggml-vocab-llama-spm.gguf"}) {
        const auto model = vocabularyOnly(file);
        ASSERT_NE(model, nullptr) << file;
        const llama_vocab* vocab = llama_model_get_vocab(model.get());
        const auto& index = VocabularyIndex::of(vocab);
        std::mt19937 random(20240611);
        for (const auto& [task, schema] : records) {
            const std::string where = std::string(file) + ", " + task;
            const RecordSyntax syntax(schema);
            TokenGrammar grammar(vocab, grammarFromSchema(renderSchema(schema)));
            AdmittedTokens admitted(syntax, index);
            TokenSet set(index.size());
            auto state = syntax.start();
            std::string text;
            // A reply of up to 60 tokens, its states compared at every seventh token.
            for (int step = 0; step < 60 && !RecordSyntax::isComplete(state); ++step) {
                admitted.collect(state, set);
                if (step % 7 == 3) {
                    compare(vocab, index, set, grammar, text, where, differences);
                    ++compared;
                }
                std::vector<llama_token> choices;
                // Half the time a token with punctuation or digits, so that replies close strings,
                // lists and records rather than run on inside the first string.
                const bool structural = random() % 2 == 0;
                set.forEach([&](llama_token token) {
                    if (!structural || index.piece(token).find_first_of(kStructural) != std::string_view::npos)
                        choices.push_back(token);
                });
                if (choices.empty()) set.forEach([&](llama_token token) { choices.push_back(token); });
                ASSERT_FALSE(choices.empty()) << where << " after '" << text << "'";
                llama_token chosen = LLAMA_TOKEN_NULL;
                for (int tries = 0; tries < 50 && chosen == LLAMA_TOKEN_NULL; ++tries) {
                    const llama_token candidate = choices[random() % choices.size()];
                    if (grammar.admits(candidate)) chosen = candidate;
                }
                ASSERT_NE(chosen, LLAMA_TOKEN_NULL) << where << ": no shared token after '" << text << "'";
                grammar.accept(chosen);
                for (const char c : index.piece(chosen)) syntax.step(state, static_cast<unsigned char>(c));
                text += index.piece(chosen);
            }
        }
        if (std::string(file) == "ggml-vocab-starcoder.gguf") {
            // Places the random walk's luck would rarely reach: the 19th digit, and indents at
            // three depths, one space short of their bound or at it.
            const auto compareAfter = [&](const GenerationSchema& schema, const std::string& text) {
                const RecordSyntax syntax(schema);
                TokenGrammar grammar(vocab, grammarFromSchema(renderSchema(schema)));
                AdmittedTokens admitted(syntax, index);
                TokenSet set(index.size());
                auto state = syntax.start();
                std::vector<llama_token> tokens(text.size());
                tokens.resize(static_cast<std::size_t>(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                                                      tokens.data(), static_cast<int32_t>(tokens.size()),
                                                                      false, false)));
                for (const llama_token token : tokens) {
                    ASSERT_TRUE(grammar.admits(token)) << text;
                    grammar.accept(token);
                    for (const char c : index.piece(token)) ASSERT_TRUE(syntax.step(state, static_cast<unsigned char>(c))) << text;
                }
                admitted.collect(state, set);
                compare(vocab, index, set, grammar, text, "fixed text", differences);
                ++compared;
            };
            const GenerationSchema segmentation = kestrive::schemaOf<kestrive::GenSegmentation>();
            compareAfter(segmentation, "{\n   ");
            compareAfter(segmentation, "{\"tasks\": [\n        ");
            compareAfter(segmentation, "{\"tasks\":[{\n           ");
            const int before = differences.int64;
            compareAfter(kestrive::schemaOf<kestrive::GenMerges>(), R"({"merges":[[123456789012345678)");
            EXPECT_GT(differences.int64, before) << "a 19th digit was not admitted";
        }
    }
    EXPECT_GE(compared, 24);
    // The byte tokens of these vocabularies spell malformed characters: ours refused them.
    EXPECT_GT(differences.utf8, 0);
    std::printf("compared %d states: %d UTF-8, %d int64, %d control-token differences by design\n", compared,
                differences.utf8, differences.int64, differences.control);
}

}  // namespace
}  // namespace kestrive::engine_test
