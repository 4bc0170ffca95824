// A reply run through its steps by a schedule of the test's own, which decodes each step in a
// batch it builds itself (explicit positions, logits only where the step reads them, rows read
// by their place in the batch), as a schedule of several replies would: the same reply, the same
// counts and the same end as generate(), whose trace shows them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/generation_error.h"
#include "platform/generation_schema.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/prompt_layout.h"
#include "platform/llama/reply_in_progress.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;
using kestrive::platform::GenerationError;
using kestrive::platform::GenerationOptions;
using kestrive::platform::GenerationSchema;
using kestrive::platform::ValueType;
using End = GenerationTrace::End;

// Runs the same prompt twice and reduces each run to an Outcome, so that two runs can be compared
// as a whole. throughGenerate() fills one from the returned generation and from a trace hooked in
// through the global generationTrace; byHand() fills the other by looping over nextStep(),
// llama_decode() and takeLogits(), then reading end(), take() and counts(). The test installs one
// set of generation settings before both runs of a case, so they differ only in who drives the
// steps. The model file, the settings and the trace pointer are shared state, which the fixture
// sets up or resets around the test.
struct Outcome {
    std::string bytes;
    bool reachedTokenCap = false;
    End end = End::running;
    // Empty unless a GenerationError ended the run; `bytes` then holds what was written before it.
    std::optional<GenerationError::Case> failure;
    std::int64_t sampled = 0, generated = 0, steps = 0, drafted = 0, draftKept = 0;
};

// Puts every field into one string, so a single EXPECT_EQ compares them all and a mismatch prints
// both runs in full.
std::string describe(const Outcome& o) {
    return "end " + std::to_string(static_cast<int>(o.end)) + ", failure " +
           (o.failure ? std::to_string(static_cast<int>(*o.failure)) : std::string("none")) + ", sampled " +
           std::to_string(o.sampled) + ", generated " + std::to_string(o.generated) + ", steps " +
           std::to_string(o.steps) + ", drafted " + std::to_string(o.drafted) + ", kept " +
           std::to_string(o.draftKept) + ", cap " + std::to_string(o.reachedTokenCap) + ": " + o.bytes;
}

// Brings the reply's own end into the trace's enum so both runs compare in one type. A failure has
// no case here: it arrives as an exception, and byHand() sets End::failed itself. With no default,
// a compiler that warns about unhandled enumerators points here when one is added.
End traceEndOf(ReplyInProgress::End end) {
    switch (end) {
    case ReplyInProgress::End::recordClosed: return End::recordClosed;
    case ReplyInProgress::End::endOfGeneration: return End::endOfGeneration;
    case ReplyInProgress::End::tokenCap: return End::tokenCap;
    case ReplyInProgress::End::running: break;
    }
    return End::running;
}

Outcome throughGenerate(llama_model* model, const LaidOutPrompt& prompt, const GenerationOptions& options,
                        const RecordSyntax* record, int window) {
    GenerationTrace trace;
    // The trace is a local, so the global pointer must be cleared before this function returns.
    generationTrace = &trace;
    Outcome outcome;
    try {
        const auto generation = generate(model, prompt, options, record, window);
        outcome.bytes = generation.bytes;
        outcome.reachedTokenCap = generation.reachedTokenCap;
        // Ties the trace's text to the returned one, which is what lets the failure path below
        // take its bytes from the trace.
        EXPECT_EQ(trace.reply, generation.bytes) << "the trace's reply";
    } catch (const GenerationError& error) {
        outcome.failure = error.which;
        outcome.bytes = trace.reply;
    }
    generationTrace = nullptr;
    outcome.end = trace.end;
    outcome.sampled = trace.sampled;
    outcome.generated = trace.generated;
    outcome.steps = trace.steps;
    outcome.drafted = trace.drafted;
    outcome.draftKept = trace.draftKept;
    return outcome;
}

// Owns the arrays llama_batch_init allocates: token ids rather than embeddings (the 0) and one
// sequence id per token. Copying is deleted because two destructors would free the same arrays.
struct Batch {
    explicit Batch(int tokens) : batch(llama_batch_init(tokens, 0, 1)) {}
    ~Batch() { llama_batch_free(batch); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    llama_batch batch;
};

// The schedule: the opening in a batch of its own, the rest in batches of at most kBatchTokens,
// the steps computed row by row as the product computes them (computeRowsAlike),
// logits only at the step's last `outputs` tokens, a refused draft dropped where the reply says.
Outcome byHand(llama_model* model, const LaidOutPrompt& text, const GenerationOptions& options,
               const RecordSyntax* record, int window) {
    Outcome outcome;
    // Declared outside the try so that its counts and bytes can still be read after an exception.
    // It stays empty if tokenizing or construction throws, and the counts are then left at zero.
    std::optional<ReplyInProgress> reply;
    try {
        std::size_t opening = 0;
        auto prompt = tokenizePrompt(llama_model_get_vocab(model), text, window, &opening);
        reply.emplace(model, std::move(prompt), opening, options, record, window);
        // A reply can already have ended once built; it then needs no context and goes straight to
        // end() and take().
        if (!reply->ended()) {
            RequestContext context = makeRequestContext(model, reply->positions());
            llama_context* const llama = context.llama.get();
            // The reply has to know before its first step whether positions can be removed again,
            // as dropping a refused draft depends on it.
            reply->begin(context.takesBackPositions);
            Batch batch(kBatchTokens);
            llama_pos held = 0;  // the positions sequence 0 holds
            while (!reply->ended()) {
                const ReplyStep step = reply->nextStep();
                const auto count = static_cast<int>(step.tokens.size());
                const llama_pos before = held;
                int firstOutput = 0;  // where the step's first output stands in its last batch
                for (int start = 0; start < count;) {
                    // Cuts the step first at the end of the opening, then every kBatchTokens. Were
                    // kBatchTokens 512, a step of 700 tokens with an opening of 10 would give
                    // 0..9, 10..521 and 522..699.
                    const int end = start < static_cast<int>(step.opening) ? static_cast<int>(step.opening)
                                                                            : std::min(count, start + kBatchTokens);
                    batch.batch.n_tokens = 0;
                    for (int i = start; i < end; ++i) {
                        const int at = batch.batch.n_tokens++;
                        batch.batch.token[at] = step.tokens[static_cast<std::size_t>(i)];
                        batch.batch.pos[at] = held++;
                        batch.batch.n_seq_id[at] = 1;
                        batch.batch.seq_id[at][0] = 0;
                        // With 6 tokens and 3 outputs, tokens 3, 4 and 5 ask for logits.
                        batch.batch.logits[at] = i >= count - step.outputs;
                        // llama_get_logits_ith takes an index into the last decoded batch, not
                        // into the step. In the 700-token example with one output, token 699
                        // stands at 177 of the third batch. Reading consecutive rows from here
                        // relies on all outputs standing in that one batch.
                        if (i == count - step.outputs) firstOutput = at;
                    }
                    computeRowsAlike(!step.prompt);
                    // ADD_FAILURE rather than FAIL, which cannot be used in a function returning a
                    // value. The outcome goes back with its end still `running`.
                    if (llama_decode(llama, batch.batch) != 0) {
                        ADD_FAILURE() << "llama_decode failed";
                        return outcome;
                    }
                    start = end;
                }
                // The reply numbers its output rows from 0, and the callback shifts them to their
                // places in the batch. A negative result means there is nothing to drop.
                const llama_pos refused =
                    reply->takeLogits([&](int row) { return llama_get_logits_ith(llama, firstOutput + row); });
                if (refused >= 0) {
                    // If a step of 5 tokens fills positions 50 to 54, `before` is 50 and `held`
                    // 55, so a refusal may name 51 to 54. The step's first token is never among
                    // those dropped.
                    EXPECT_GT(refused, before) << "a refused draft's first position follows the step's first token";
                    EXPECT_LT(refused, held) << "a refused draft's first position is one the step filled";
                    // An end of -1 removes everything from `refused` on. `held` must move back
                    // with it: after a refusal at 52 the next step's first token takes position
                    // 52, leaving no gap and no stale entry.
                    EXPECT_TRUE(llama_memory_seq_rm(llama_get_memory(llama), 0, refused, -1));
                    held = refused;
                }
            }
        }
        outcome.end = traceEndOf(reply->end());
        const auto generation = reply->take();
        outcome.bytes = generation.bytes;
        outcome.reachedTokenCap = generation.reachedTokenCap;
    } catch (const GenerationError& error) {
        outcome.failure = error.which;
        // Replaces whatever end was noted before, since take() too may throw after it was set.
        outcome.end = End::failed;
    }
    if (reply) {
        const auto& counts = reply->counts();
        // Only a failed run reads its bytes here; one that succeeded has already handed them over
        // through take().
        if (outcome.failure) outcome.bytes = reply->bytes();
        outcome.sampled = counts.sampled;
        outcome.generated = counts.generated;
        outcome.steps = counts.steps;
        outcome.drafted = counts.drafted;
        outcome.draftKept = counts.draftKept;
    }
    return outcome;
}

GenerationSchema storySchema() {
    return {"Story",
            std::nullopt,
            {{"title", "A short title", ValueType::string(), {}}, {"year", std::nullopt, ValueType::integer(), {}}}};
}

// Cannot close before forty integers are written.
GenerationSchema longRecord() {
    GenerationSchema schema{"Long", std::nullopt, {}};
    for (int i = 0; i < 40; ++i) schema.properties.push_back({"n" + std::to_string(i), std::nullopt, ValueType::integer(), {}});
    return schema;
}

class ReplyInProgressSteps : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stories = storiesModel();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on another
        // model.
        if (!stories) FAIL() << "tests/fixtures/stories260K.gguf is missing or not the expected file";
        useModelFileForTesting(*stories);
    }
    void TearDown() override {
        useGenerationSettings({});
        // An exception other than GenerationError leaves throughGenerate() before its own reset,
        // and the pointer would then name a destroyed trace.
        generationTrace = nullptr;
    }
};

TEST_F(ReplyInProgressSteps, GiveTheReplyGenerateGives) {
    llama_model* model = modelFile().model;
    const auto prompt = layoutPrompt(model, "You tell stories to children.", "Tom had a red ball. Tom had a red ball.");
    const int promptTokens = static_cast<int>(tokenizePrompt(llama_model_get_vocab(model), prompt).size());
    const RecordSyntax story(storySchema());
    const RecordSyntax endless(longRecord());
    GenerationSettings everyDraft;
    everyDraft.drafts = DraftRule{4, 1, kMostDraftTokens};
    everyDraft.decodeEvery = true;
    // The model's own logits until the reply's 40th token, then only the end.
    auto endingAt40 = everyDraft;
    const llama_token end = llama_vocab_eos(llama_model_get_vocab(model));
    endingAt40.logits = [&](const std::vector<llama_token>& before, float* logits) {
        // `before` counts the prompt's tokens too, hence the sum: with a prompt of 30 tokens, the
        // logits stay untouched until 70 are there.
        if (static_cast<int>(before.size()) < promptTokens + 40) return;
        // With every other token at minus infinity, the end is the only one that can be picked, at
        // any temperature.
        std::fill(logits, logits + llama_vocab_n_tokens(llama_model_get_vocab(model)), -INFINITY);
        logits[end] = 0.0f;
    };

    const struct Case {
        const char* what;
        GenerationSettings settings;
        const RecordSyntax* record;
        GenerationOptions options;
        int window;
        // The expected end is stated apart from the comparison, so two runs that agree on a wrong
        // end still fail.
        End end;
        bool refusesDrafts;  // some drafted tokens are decoded and refused, so positions are dropped
    } cases[] = {
        {"text, the product's drafts", {}, nullptr, {std::nullopt, 1.0, 80}, kContextWindow, End::tokenCap, false},
        {"text, every draft", everyDraft, nullptr, {std::nullopt, 1.0, 80}, kContextWindow, End::tokenCap, true},
        {"text, greedy, every draft", everyDraft, nullptr, {std::nullopt, 0.0, 80}, kContextWindow, End::tokenCap, true},
        {"text, every draft, the model's end", endingAt40, nullptr, {std::nullopt, 0.5, 80}, kContextWindow,
         End::endOfGeneration, true},
        {"record, every draft", everyDraft, &story, {std::nullopt, 0.3, 1000}, kContextWindow, End::recordClosed, true},
        {"record, the cap before it closes", everyDraft, &endless, {std::nullopt, 0.8, 30}, kContextWindow, End::tokenCap, true},
        {"record, the window before it closes", everyDraft, &endless, {std::nullopt, 0.8, std::nullopt}, promptTokens + 40,
         End::failed, true},
        {"a cap of no tokens", {}, &story, {std::nullopt, 0.8, 0}, kContextWindow, End::tokenCap, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useGenerationSettings(c.settings);
        const Outcome expected = throughGenerate(model, prompt, c.options, c.record, c.window);
        const Outcome got = byHand(model, prompt, c.options, c.record, c.window);
        EXPECT_EQ(got.bytes, expected.bytes);
        EXPECT_EQ(describe(got), describe(expected));
        EXPECT_EQ(got.end, c.end);
        if (c.end == End::failed) EXPECT_EQ(got.failure, GenerationError::Case::exceededContextWindowSize);
        // An absent cap compares unequal to 0, so the uncapped case must sample as well; only the
        // cap of no tokens may sample nothing.
        EXPECT_EQ(got.sampled > 0, c.options.maximumResponseTokens != 0);
        if (c.refusesDrafts) {
            // Requires both kinds of draft token, kept and refused, so that a case cannot pass
            // without having gone through the dropping of positions.
            EXPECT_GT(got.draftKept, 0);
            EXPECT_GT(got.drafted, got.draftKept);
        }
    }
}

}  // namespace
}  // namespace kestrive::engine_test
