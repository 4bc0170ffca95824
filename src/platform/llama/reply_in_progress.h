#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <llama.h>

#include "platform/foundation_models.h"
#include "platform/llama/decoding/drafts.h"
#include "platform/llama/decoding/record_decoder.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/decoding/token_sampler.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "platform/llama/generation.h"

namespace kestrive::platform::llama {

// What a schedule decodes next for one reply, after what the reply's cache sequence holds.
struct ReplyStep {
    std::span<llama_token> tokens;  // empty once the reply has ended
    int outputs = 1;                // the last `outputs` tokens give the logits takeLogits reads
    // Of the prompt's step only: its first `opening` tokens are the same for every request of
    // the task and come before the rest in a batch of their own (or from a warm copy of them),
    // so that their cache entries are the same whichever way they came.
    std::size_t opening = 0;
    bool prompt = false;
};

// One request's reply while it is being generated, without the model: its sampler, record
// decoder, drafts, cap and window, what the model has read, and the reply's bytes. It never
// decodes. Whoever runs it (a schedule) decodes each step it gives and hands back the logits of
// that step's rows, so that a schedule can put the steps of several replies in one batch, one
// cache sequence each. Run through its steps, it gives the same tokens, draws and drafts as
// generate(), which is the schedule of one reply.
class ReplyInProgress {
public:
    enum class End { running, recordClosed, endOfGeneration, tokenCap };

    // What it has done, for a trace: the same numbers GenerationTrace shows.
    struct Counts {
        std::int64_t sampled = 0;    // tokens drawn from the model
        std::int64_t generated = 0;  // tokens of the reply: drawn, and forced by the record
        std::int64_t steps = 0;      // steps decoded after the prompt's
        std::int64_t drafted = 0;    // drafted tokens decoded to be checked
        std::int64_t draftKept = 0;  // drafted tokens the draws kept
    };

    // A reply to `prompt` (tokenizePrompt's tokens, `openingTokens` of them the task's opening),
    // from `model` and, when given, against `record`, which must outlive it. Throws as generate()
    // does before anything is decoded: std::runtime_error for a prompt of no tokens,
    // GenerationError exceededContextWindowSize when it leaves no room in `window`. A cap of no
    // tokens has ended it already.
    ReplyInProgress(const llama_model* model, std::vector<llama_token> prompt, std::size_t openingTokens,
                    const GenerationOptions& options, const RecordSyntax* record, int window = kContextWindow);

    // The cache positions it can fill: its prompt and, when capped, its cap.
    int positions() const { return positions_; }

    // Starts it in a cache sequence that can drop its last positions (a refused draft's) or not:
    // the record's opening is appended, and rides with the prompt's step. It may end the reply
    // (a cap the opening reaches).
    void begin(bool takesBackPositions);

    // The tokens to decode next: the prompt with the record's opening, then each drawn token
    // with the text the record forces after it, followed by a draft unless `draft` is false (a
    // schedule whose steps hold several replies' rows, where a draft's rows cost what they save).
    ReplyStep nextStep(bool draft = true);

    // The logits of row `row` of the step just decoded, 0 the first of its outputs.
    using StepLogits = std::function<const float*(int row)>;

    // Draws from the step's logits, keeps what it can of its draft, takes in the drawn token and
    // its forced text, and chooses the next step's draft, or ends the reply. Returns the first
    // position of a refused draft, which the schedule drops from the reply's cache sequence
    // before its next step, or -1. Throws GenerationError decodingFailure when the record needs
    // a byte no token spells, exceededContextWindowSize when the reply fills the window first.
    llama_pos takeLogits(const StepLogits& logits);

    bool ended() const { return end_ != End::running; }
    End end() const { return end_; }
    const std::string& bytes() const { return generation_.bytes; }
    const Counts& counts() const { return counts_; }
    int promptTokens() const { return promptTokens_; }

    // The reply, once it has ended.
    Generation take() { return std::move(generation_); }

private:
    // Counts `count` more tokens of the reply; true when the reply ends with them.
    bool endsWith(std::size_t count);
    void appendPiece(llama_token token);
    void chooseDraft();

    const VocabularyIndex& index_;
    std::vector<llama_token> history_;  // what the model has read and keeps: drafts are looked up in it
    int promptTokens_;
    std::size_t opening_;
    std::optional<std::int64_t> cap_;
    int window_;
    int positions_ = 0;
    TokenSampler sampler_;
    std::optional<RecordDecoder> reader_;
    DraftRule rule_{0, 0, 0};
    DraftOdds odds_;
    bool promptDecoded_ = false;
    // Not yet decoded: with a record, its opening first, then each drawn token with the text
    // forced after it.
    std::vector<llama_token> batch_;
    std::vector<llama_token> draft_;
    std::vector<llama_token> step_;
    std::vector<float> scripted_;
    Generation generation_;
    End end_ = End::running;
    Counts counts_;
};

}  // namespace kestrive::platform::llama
