#include "platform/llama/generation.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <llama.h>

#include "platform/generation_error.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/prompt_bound.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/reply_in_progress.h"

namespace kestrive::platform::llama {
namespace {

// Appends the tokens of `text`, or throws when they would take the prompt past `limit` tokens;
// the buffer never holds more than that many.
void appendTokens(const llama_vocab* vocab, std::string_view text, bool addSpecial, bool parseSpecial,
                  std::size_t limit, std::vector<llama_token>& tokens) {
    // Beyond this llama.cpp's 32-bit lengths overflow; no tokenizer fits such a text in the window.
    if (text.size() > INT32_MAX / 2) throw GenerationError(GenerationError::Case::exceededContextWindowSize);
    const auto start = tokens.size();
    const auto room = limit > start ? limit - start : 0;
    const auto length = static_cast<int32_t>(text.size());
    // Most texts take fewer tokens than bytes; the exceptions are asked again.
    tokens.resize(start + std::min(room, text.size() + 2));
    int32_t count = llama_tokenize(vocab, text.data(), length, tokens.data() + start,
                                   static_cast<int32_t>(tokens.size() - start), addSpecial, parseSpecial);
    if (count < 0 && count != INT32_MIN) {
        // How many tokens the text needed.
        const auto needed = static_cast<std::size_t>(-static_cast<int64_t>(count));
        if (needed > room) throw GenerationError(GenerationError::Case::exceededContextWindowSize);
        tokens.resize(start + needed);
        count = llama_tokenize(vocab, text.data(), length, tokens.data() + start, static_cast<int32_t>(needed),
                               addSpecial, parseSpecial);
    }
    if (count < 0) throw std::runtime_error("llama.cpp could not tokenize the prompt");
    tokens.resize(start + static_cast<std::size_t>(count));
}

}  // namespace

std::vector<llama_token> tokenizePrompt(const llama_vocab* vocab, const LaidOutPrompt& prompt, int window,
                                       std::size_t* openingTokens) {
    const std::string_view text = prompt.text;
    const auto callerText = text.substr(prompt.promptBegin, prompt.promptEnd - prompt.promptBegin);
    // Refused on its length alone: a huge prompt costs no tokenizing.
    const auto& file = modelFile();
    const auto longest = file.model && llama_model_get_vocab(file.model) == vocab ? file.longestFittingPromptBytes
                                                                                 : longestFittingPromptBytes(vocab);
    if (callerText.size() > longest) throw GenerationError(GenerationError::Case::exceededContextWindowSize);

    // One over the window, for a doubled BOS dropped below.
    const std::size_t limit = static_cast<std::size_t>(window) + 1;
    std::vector<llama_token> tokens;
    appendTokens(vocab, text.substr(0, prompt.promptBegin), true, true, limit, tokens);
    std::size_t opening = tokens.size();
    appendTokens(vocab, callerText, tokens.empty(), false, limit, tokens);
    appendTokens(vocab, text.substr(prompt.promptEnd), false, true, limit, tokens);
    // A chat template that writes its own BOS text gets a second BOS from add_special.
    const llama_token bos = llama_vocab_bos(vocab);
    if (tokens.size() >= 2 && bos != LLAMA_TOKEN_NULL && tokens[0] == bos && tokens[1] == bos) {
        tokens.erase(tokens.begin());
        if (opening > 0) --opening;
    }
    if (tokens.size() > static_cast<std::size_t>(window))
        throw GenerationError(GenerationError::Case::exceededContextWindowSize);
    if (openingTokens) *openingTokens = opening;
    return tokens;
}

namespace {

// What generate() reports to whoever watches it from outside its loop: the trace of
// kestrive-info --explain and --speed, and the model service's watch. Unwatched, each report is
// one null test.
class Watchers {
public:
    void begun(const LaidOutPrompt& prompt) const {
        if (!trace_) return;
        trace_->begun = GenerationTrace::Clock::now();
        trace_->promptText = prompt.text;
    }
    void promptTokenized(std::size_t tokens) const {
        if (!trace_) return;
        trace_->promptTokens = static_cast<int>(tokens);
        if (trace_->promptTokenized) trace_->promptTokenized(*trace_);
    }
    void contextMade(int positions) const {
        if (trace_) trace_->contextTokens = positions;
    }
    void promptDecoding() const {
        if (trace_) trace_->promptDecoding = GenerationTrace::Clock::now();
    }
    void openingCameWarm(int tokens) const {
        if (watch_) watch_->warmTokens = tokens;
    }
    void promptDecoded() const {
        if (trace_) trace_->promptDecoded = GenerationTrace::Clock::now();
    }
    void afterStep() const {
        if (watch_ && watch_->afterStep) watch_->afterStep();
    }
    WarmOpenings* warm() const { return watch_ ? watch_->warm : nullptr; }
    // The reply as far as it got (none when it failed before it was made), and how it ended.
    void ended(const ReplyInProgress* reply, std::exception_ptr failure = nullptr) const {
        if (!trace_) return;
        if (reply) {
            const auto& counts = reply->counts();
            trace_->sampled = counts.sampled;
            trace_->generated = counts.generated;
            trace_->steps = counts.steps;
            trace_->drafted = counts.drafted;
            trace_->draftKept = counts.draftKept;
            trace_->reply = reply->bytes();
            trace_->end = endOf(reply->end());
        }
        if (failure) {
            trace_->end = GenerationTrace::End::failed;
            trace_->failure = failure;
        }
    }

private:
    static GenerationTrace::End endOf(ReplyInProgress::End end) {
        switch (end) {
        case ReplyInProgress::End::recordClosed: return GenerationTrace::End::recordClosed;
        case ReplyInProgress::End::endOfGeneration: return GenerationTrace::End::endOfGeneration;
        case ReplyInProgress::End::tokenCap: return GenerationTrace::End::tokenCap;
        case ReplyInProgress::End::running: break;
        }
        return GenerationTrace::End::running;
    }

    GenerationTrace* trace_ = generationTrace;
    GenerationWatch* watch_ = generationWatch;
};

// Decodes `tokens` after what the context holds, in as few calls as the batch size allows; the
// last `outputs` give logits. `steps` as decodeShared's.
void decode(RequestContext& context, const Watchers& watch, std::span<llama_token> tokens, int outputs,
            const char* failure, bool steps = false) {
    const int count = static_cast<int>(tokens.size());
    for (int start = 0, batch = 0; start < count; start += batch) {
        batch = promptCallTokens(count - start, kBatchTokens);
        if (decodeShared(context, tokens.data() + start, batch, start + batch == count ? outputs : 1, steps) != 0)
            throw std::runtime_error(failure);
        watch.afterStep();
    }
}

// The prompt's first `opening` tokens (fewer than all), from warm entries where a service keeps
// them, else decoded as a batch of their own; returns how many came warm.
int decodeOpening(RequestContext& context, const Watchers& watch, std::span<llama_token> prompt, std::size_t opening) {
    if (opening == 0) return 0;
    WarmOpenings* warm = watch.warm();
    llama_context* const llama = context.llama.get();
    if (warm && warm->restore(llama, prompt.first(opening), 0)) return static_cast<int>(opening);
    decode(context, watch, prompt.first(opening), 1, "llama.cpp could not decode the prompt");
    if (warm) warm->keep(llama, prompt.first(opening), 0);
    return 0;
}

}  // namespace

std::size_t WarmOpenings::bytes() const {
    std::size_t total = 0;
    for (const auto& opening : openings) total += opening.state.size() + opening.tokens.size() * sizeof(llama_token);
    return total;
}

bool WarmOpenings::restore(llama_context* context, std::span<const llama_token> opening, llama_seq_id sequence) {
    const auto found = std::find_if(openings.begin(), openings.end(), [&](const Opening& kept) {
        return std::ranges::equal(kept.tokens, opening);
    });
    if (found == openings.end()) return false;
    if (llama_state_seq_set_data(context, found->state.data(), found->state.size(), sequence) == found->state.size()) {
        found->lastUsed = ++uses;
        return true;
    }
    // A restore that failed leaves nothing usable of it behind.
    llama_memory_seq_rm(llama_get_memory(context), sequence, 0, -1);
    return false;
}

void WarmOpenings::keep(llama_context* context, std::span<const llama_token> opening, llama_seq_id sequence) {
    Opening kept{{opening.begin(), opening.end()}, {}, ++uses};
    kept.state.resize(llama_state_seq_get_size(context, sequence));
    kept.state.resize(llama_state_seq_get_data(context, kept.state.data(), kept.state.size(), sequence));
    if (kept.state.empty()) return;
    if (openings.size() >= most) {
        const auto oldest = std::min_element(openings.begin(), openings.end(),
                                             [](const auto& a, const auto& b) { return a.lastUsed < b.lastUsed; });
        openings.erase(oldest);
    }
    openings.push_back(std::move(kept));
}

// The schedule of one reply: its context, then its steps decoded one after another in sequence 0.
Generation generate(llama_model* model, const LaidOutPrompt& promptText, const GenerationOptions& options,
                    const RecordSyntax* record, int window) {
    const Watchers watch;
    std::optional<ReplyInProgress> reply;
    try {
        watch.begun(promptText);
        std::size_t opening = 0;
        auto prompt = tokenizePrompt(llama_model_get_vocab(model), promptText, window, &opening);
        watch.promptTokenized(prompt.size());
        reply.emplace(model, std::move(prompt), opening, options, record, window);
        if (reply->ended()) {
            watch.ended(&*reply);
            return reply->take();
        }
        RequestContext context = makeRequestContext(model, reply->positions());
        llama_context* const llama = context.llama.get();
        watch.contextMade(reply->positions());
        reply->begin(context.takesBackPositions);
        while (!reply->ended()) {
            const ReplyStep step = reply->nextStep();
            if (step.prompt) {
                watch.promptDecoding();
                watch.openingCameWarm(decodeOpening(context, watch, step.tokens, step.opening));
                decode(context, watch, step.tokens.subspan(step.opening), step.outputs,
                       "llama.cpp could not decode the prompt");
                watch.promptDecoded();
            } else {
                decode(context, watch, step.tokens, step.outputs, "llama.cpp could not decode", true);
            }
            const llama_pos refused = reply->takeLogits(
                [&](int row) { return llama_get_logits_ith(llama, static_cast<int32_t>(row - step.outputs)); });
            if (refused >= 0 && !llama_memory_seq_rm(llama_get_memory(llama), 0, refused, -1))
                throw std::runtime_error("llama.cpp could not drop a refused draft");
        }
        watch.ended(&*reply);
        return reply->take();
    } catch (...) {
        watch.ended(reply ? &*reply : nullptr, std::current_exception());
        throw;
    }
}

}  // namespace kestrive::platform::llama
