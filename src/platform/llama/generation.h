#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <llama.h>

#include "platform/foundation_models.h"
#include "platform/llama/prompt_layout.h"
#include "platform/llama/decoding/drafts.h"
#include "platform/llama/decoding/record_syntax.h"

struct llama_model;

namespace kestrive::platform::llama {

// The platform's context window, in tokens, whatever context the model was trained for: the
// prompt (instructions, prompt, schema text, template) and the reply together.
constexpr int kContextWindow = 8192;

struct Generation {
    std::string bytes;  // the reply's token pieces as the model gave them: not necessarily valid UTF-8
    bool reachedTokenCap = false;
};

// The prompt's tokens: the template's text with its control tokens, the caller's prompt as plain
// text only. Throws GenerationError exceededContextWindowSize, holding no more than a window of
// tokens, when they would not fit the window -- before tokenizing anything when the caller's
// prompt is longer than longestFittingPromptBytes (prompt_bound.h).
// `openingTokens`, when given, gets how many of them come before the caller's prompt: the
// template's opening and the instructions, the same for every request of a task.
std::vector<llama_token> tokenizePrompt(const llama_vocab* vocab, const LaidOutPrompt& prompt,
                                       int window = kContextWindow, std::size_t* openingTokens = nullptr);

// One reply to `prompt`, decoded to its end: the model's end-of-generation token, the record
// closing (when given one), or `options.maximumResponseTokens`. With a record, only tokens it
// admits are drawn, and the text it forces is decoded in one batch without sampling; those
// tokens count against the cap too. Throws GenerationError
// exceededContextWindowSize when the prompt leaves no room in the window -- before anything is
// decoded -- or when the reply fills the window before it ends; std::runtime_error when a
// llama.cpp call fails. `window` is the product's window; tests show its edges on a small one,
// which a tiny model reaches in a few steps instead of thousands. The schedule of one
// ReplyInProgress (reply_in_progress.h), which does the drawing; this decodes its steps.
Generation generate(llama_model* model, const LaidOutPrompt& prompt, const GenerationOptions& options,
                    const RecordSyntax* record, int window = kContextWindow);

// The cache entries of prompt openings already decoded, kept by a process that outlives its
// requests (the model service). A request whose opening is here starts from its entries instead of
// decoding it again. Either way the opening is decoded as a batch of its own, at the same
// positions, so its entries hold the same values whether computed now or earlier, and the reply is
// the same bytes.
struct WarmOpenings {
    struct Opening {
        std::vector<llama_token> tokens;
        std::vector<std::uint8_t> state;  // llama_state_seq_get_data of a context holding just them
        std::uint64_t lastUsed = 0;
    };
    std::vector<Opening> openings;
    std::size_t most = 16;  // openings kept: a few per task and chat template
    std::uint64_t uses = 0;
    std::size_t bytes() const;
    // Puts the kept entries of `opening` into `sequence` of `context`; false when none are kept or
    // they would not go in (then the sequence is left empty).
    bool restore(llama_context* context, std::span<const llama_token> opening, llama_seq_id sequence);
    // Keeps what `sequence` of `context` holds, which is `opening` decoded, in place of the least
    // recently used when full.
    void keep(llama_context* context, std::span<const llama_token> opening, llama_seq_id sequence);
};

// What the model service watches in the generations it runs: where warm openings are kept, and a
// call after every model step (the prompt's batches included), which may throw to stop the
// generation there (its client went away). Null in a request's own process.
struct GenerationWatch {
    WarmOpenings* warm = nullptr;
    std::function<void()> afterStep;
    int warmTokens = 0;  // of the last generation: prompt tokens that came from a warm opening
};
inline GenerationWatch* generationWatch = nullptr;

// What one generate() call did, for kestrive-info --explain and --speed: they run a request as
// kestrive does and need to see inside it. Filled only while generationTrace points at one, from
// outside the sampling: the counts and the reply are the ReplyInProgress's own, copied when it
// ends or fails, so a request that nobody watches pays one null test per model step.
struct GenerationTrace {
    using Clock = std::chrono::steady_clock;
    enum class End { running, recordClosed, endOfGeneration, tokenCap, failed };

    std::string promptText;        // the laid-out prompt, as tokenized
    int promptTokens = -1;         // -1 while (or because) the prompt's tokens are not known
    int contextTokens = 0;         // the positions the request's KV cache holds
    Clock::time_point begun, promptDecoding, promptDecoded;
    std::int64_t sampled = 0;      // tokens drawn from the model
    std::int64_t generated = 0;    // tokens of the reply: drawn, and forced by the record
    std::int64_t steps = 0;        // decode calls after the prompt's
    std::int64_t drafted = 0;      // drafted tokens decoded to be checked
    std::int64_t draftKept = 0;    // drafted tokens the draws kept
    std::string reply;             // the reply's bytes, as far as it got
    End end = End::running;
    std::exception_ptr failure;    // what ended it, when End::failed
    // Called once the prompt's tokens are known; may throw to stop the request there.
    std::function<void(const GenerationTrace&)> promptTokenized;
};
inline GenerationTrace* generationTrace = nullptr;

// What every reply from now on (generate(), a ReplyInProgress) does otherwise than the product, for tests, benches and
// kestrive-info --explain --no-drafts, so that replies with and without drafts can be compared:
// the drafts (`mostTokens` 0: none; `decodeEvery`: each one found, whatever its odds), the seed,
// and the logits, replaced after each decode by scripted ones that depend only on the tokens
// before each position (the prompt's and the reply's), so that their probabilities are known.
struct GenerationSettings {
    std::optional<DraftRule> drafts;
    bool decodeEvery = false;
    std::optional<std::uint32_t> seed;
    std::function<void(const std::vector<llama_token>& before, float* logits)> logits;
};
void useGenerationSettings(GenerationSettings settings);

}  // namespace kestrive::platform::llama
