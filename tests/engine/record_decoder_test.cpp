// Forced text on a real tokenizer: the sampled token and the text forced after it are decoded as
// the tokenizer splits them together, spelling exactly the reply's bytes, in fewer decode calls
// than one token at a time.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/decoding/record_decoder.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "records/segmentation.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> tokens(text.size() + 2);
    tokens.resize(static_cast<std::size_t>(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                                          tokens.data(), static_cast<int32_t>(tokens.size()), false, false)));
    return tokens;
}

TEST(RecordDecoder, ForcedTextIsDecodedWithTheSampledTokenAndSpellsTheReply) {
    quietEngine();
    auto params = llama_model_default_params();
    params.vocab_only = true;
    const auto path = std::filesystem::path(KESTRIVE_VOCAB_DIR) / "ggml-vocab-starcoder.gguf";
    llama_model* model = llama_model_load_from_file(path.c_str(), params);
    ASSERT_NE(model, nullptr);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto& index = VocabularyIndex::of(vocab);

    const std::string reply =
        R"({"tasks":[{"startTime":"0:00:00","endTime":"0:12:30","name":"Fix login","description":"Fixed it.",)"
        R"("category":"Coding","appsUsed":["Xcode","Safari"],"confidence":"high"}],)"
        R"("summary":{"overview":"Work.","primaryFocus":"Coding","keyAccomplishments":["Login fixed"]},"tags":["ios"]})";
    const RecordSyntax syntax(kestrive::schemaOf<kestrive::GenSegmentation>());
    RecordDecoder decoder(syntax, index, vocab);
    std::string text;
    std::vector<llama_token> batch;
    int decodeCalls = 0;
    const auto spelled = [&] {
        std::string out;
        for (const llama_token token : batch) out += index.piece(token);
        return out;
    };
    decoder.begin(text, batch);
    EXPECT_EQ(text, R"({"tasks":[)");
    EXPECT_EQ(spelled(), text);
    while (!decoder.isComplete()) {
        ++decodeCalls;
        ASSERT_EQ(reply.compare(0, text.size(), text), 0) << text;
        // The model samples what the tokenizer would make of the rest of the reply.
        const llama_token sampled = tokenize(vocab, reply.substr(text.size())).front();
        ASSERT_TRUE(decoder.admits(sampled)) << text;
        const auto before = text.size();
        decoder.accept(sampled, text, batch);
        EXPECT_EQ(spelled(), text.substr(before)) << text;
    }
    EXPECT_EQ(text, reply);
    const auto oneAtATime = static_cast<int>(tokenize(vocab, reply).size());
    // Keys, quotes and brackets ride along with the tokens sampled before them.
    EXPECT_LT(decodeCalls, oneAtATime * 3 / 4);
    std::printf("%d decode calls for a reply of %d tokens\n", decodeCalls, oneAtATime);
    llama_model_free(model);
}

}  // namespace
}  // namespace kestrive::engine_test
