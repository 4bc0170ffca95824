// Forced text on a real tokenizer: the sampled token and the text forced after it are decoded as
// the tokenizer splits them together, spelling exactly the reply's bytes, in fewer decode calls
// than one token at a time; and a draft is taken as far as the record forces nothing.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/decoding/record_decoder.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "records/segmentation.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

using Tokens = std::vector<llama_token>;

llama_model* starcoderVocabulary() {
    quietEngine();
    auto params = llama_model_default_params();
    params.vocab_only = true;
    const auto path = std::filesystem::path(KESTRIVE_VOCAB_DIR) / "ggml-vocab-starcoder.gguf";
    return llama_model_load_from_file(path.c_str(), params);
}

TEST(RecordDecoder, ForcedTextIsDecodedWithTheSampledTokenAndSpellsTheReply) {
    llama_model* model = starcoderVocabulary();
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
    EXPECT_EQ(text, "{");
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
    // Every key rides along with the quote sampled before it, saving at least the key's own token.
    // Not more: whitespace may come after a colon, comma or brace, so the quote, brace or bracket
    // there is sampled, not forced (56 calls here for 75 tokens, 44 when only compact JSON was read).
    int keys = 0;
    for (auto at = reply.find("\":"); at != std::string::npos; at = reply.find("\":", at + 1)) ++keys;
    EXPECT_LE(decodeCalls, oneAtATime - keys);
    std::printf("%d decode calls for a reply of %d tokens\n", decodeCalls, oneAtATime);
    llama_model_free(model);
}

// At every point of a reply, a draft of the reply's own next tokens is taken as far as the record
// forces nothing; taking them leaves the decoder where feeding them one at a time leaves it.
TEST(RecordDecoder, TakesADraftUpToItsForcedText) {
    llama_model* model = starcoderVocabulary();
    ASSERT_NE(model, nullptr);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto& index = VocabularyIndex::of(vocab);
    const std::string reply =
        R"({"tasks":[{"startTime":"0:00:00","endTime":"0:12:30","name":"Fix login","description":"Fixed the login crash.",)"
        R"("category":"Coding","appsUsed":["Xcode","Safari"],"confidence":"high"}],)"
        R"("summary":{"overview":"Work.","primaryFocus":"Coding","keyAccomplishments":["Login fixed"]},"tags":["ios"]})";
    const RecordSyntax syntax(kestrive::schemaOf<kestrive::GenSegmentation>());
    RecordDecoder decoder(syntax, index, vocab);
    std::string text;
    Tokens batch;
    decoder.begin(text, batch);
    int taken = 0;
    while (!decoder.isComplete()) {
        const auto rest = tokenize(vocab, reply.substr(text.size()));
        const int count = decoder.admittedUnforced(rest);
        taken += count;
        RecordDecoder oneAtATime = decoder;
        std::string alone = text;
        Tokens aloneBatch;
        for (int i = 0; i < count; ++i) {
            oneAtATime.accept(rest[static_cast<std::size_t>(i)], alone, aloneBatch);
            ASSERT_EQ(aloneBatch, Tokens{rest[static_cast<std::size_t>(i)]}) << "text was forced after " << alone;
        }
        if (count < static_cast<int>(rest.size()) && oneAtATime.admits(rest[static_cast<std::size_t>(count)])) {
            oneAtATime.accept(rest[static_cast<std::size_t>(count)], alone, aloneBatch);
            EXPECT_GT(aloneBatch.size(), 1u) << "the draft stopped short at " << alone;
        }
        // The decoder itself has not moved: what it takes next is still the reply's next token.
        ASSERT_TRUE(decoder.admits(rest.front())) << text;
        for (int i = 0; i < std::max(count, 1); ++i) decoder.accept(rest[static_cast<std::size_t>(i)], text, batch);
        EXPECT_EQ(reply.compare(0, text.size(), text), 0) << text;
    }
    EXPECT_EQ(text, reply);
    EXPECT_GT(taken, 20);
    llama_model_free(model);
}

}  // namespace
}  // namespace kestrive::engine_test
