#include "platform/llama/reply_in_progress.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/generation_error.h"
#include "platform/llama/engine/request_context.h"

namespace kestrive::platform::llama {
namespace {

// Fixed, so that one request on one model always gets the same reply.
constexpr std::uint32_t kSeed = 20240611;

// Unset, the model's own distribution is sampled.
constexpr float kDefaultTemperature = 1.0f;

GenerationSettings settings;

float temperatureOf(const GenerationOptions& options) {
    return options.temperature ? static_cast<float>(*options.temperature) : kDefaultTemperature;
}

// Quantized weights make a wide step dearer (drafts.h).
bool quantized(const llama_model* model) { return llama_model_size(model) < 2 * llama_model_n_params(model); }

}  // namespace

void useGenerationSettings(GenerationSettings replacement) { settings = std::move(replacement); }

ReplyInProgress::ReplyInProgress(const llama_model* model, std::vector<llama_token> prompt, std::size_t openingTokens,
                                 const GenerationOptions& options, const RecordSyntax* record, int window)
    : index_(VocabularyIndex::of(llama_model_get_vocab(model))),
      history_(std::move(prompt)),
      promptTokens_(static_cast<int>(history_.size())),
      opening_(openingTokens),
      cap_(options.maximumResponseTokens),
      window_(window),
      sampler_(index_.size(), temperatureOf(options), settings.seed.value_or(kSeed)),
      odds_(quantized(model)) {
    if (history_.empty()) throw std::runtime_error("the prompt has no tokens to decode");
    // The reply needs room for at least its first token.
    if (promptTokens_ >= window_) throw GenerationError(GenerationError::Case::exceededContextWindowSize);
    if (cap_ && *cap_ <= 0) {
        generation_.reachedTokenCap = true;
        end_ = End::tokenCap;
        return;
    }
    const int room = window_ - promptTokens_;
    positions_ = cap_ && *cap_ < room ? promptTokens_ + static_cast<int>(*cap_) : window_;
    if (record) reader_.emplace(*record, index_, llama_model_get_vocab(model));
}

void ReplyInProgress::begin(bool takesBackPositions) {
    rule_ = takesBackPositions ? settings.drafts.value_or(DraftRule{}) : DraftRule{0, 0, 0};
    if (reader_) reader_->begin(generation_.bytes, batch_);
    if (endsWith(batch_.size())) return;
    history_.insert(history_.end(), batch_.begin(), batch_.end());
    // The opening never takes the whole prompt: the rest gives the first token's logits.
    if (opening_ >= history_.size()) opening_ = 0;
}

ReplyStep ReplyInProgress::nextStep(bool draft) {
    if (ended()) return {};
    if (!promptDecoded_) return {std::span(history_), 1, opening_, true};
    if (!draft) draft_.clear();
    step_ = batch_;
    step_.insert(step_.end(), draft_.begin(), draft_.end());
    return {std::span(step_), 1 + static_cast<int>(draft_.size()), 0, false};
}

llama_pos ReplyInProgress::takeLogits(const StepLogits& logits) {
    if (promptDecoded_) {
        ++counts_.steps;
        counts_.drafted += static_cast<std::int64_t>(draft_.size());
    }
    promptDecoded_ = true;
    // Each position is drawn as it would be without a draft, and a drafted token is kept when the
    // draw is that token: it is kept with exactly its probability, and a refusal's draw is the
    // distribution without it, so replies keep the distribution they have one token at a time.
    // Drawn from the whole distribution and kept if admitted, else drawn again from the admitted
    // tokens alone: together exactly the distribution restricted to what the record admits, and
    // the whole vocabulary is looked at only when the first draw misses.
    std::size_t kept = 0;
    llama_token token = LLAMA_TOKEN_NULL;
    for (;; ++kept) {
        const float* row = logits(static_cast<int>(kept));
        if (!row) throw std::runtime_error("llama.cpp returned no logits");
        if (settings.logits) {
            scripted_.assign(row, row + index_.size());
            settings.logits(history_, scripted_.data());
            row = scripted_.data();
        }
        token = sampler_.draw(row);
        ++counts_.sampled;
        if (reader_ && !reader_->admits(token)) {
            token = sampler_.draw(row, reader_->admittedTokens());
            // The record needs a byte that no token of this vocabulary spells there.
            if (token == LLAMA_TOKEN_NULL) throw GenerationError(GenerationError::Case::decodingFailure);
        }
        if (kept == draft_.size() || token != draft_[kept]) break;
        // Decoded already, and nothing is forced after a drafted token.
        appendPiece(token);
        history_.push_back(token);
        ++counts_.draftKept;
        if (endsWith(1)) return -1;
    }
    const llama_pos refused = kept < draft_.size() ? static_cast<llama_pos>(history_.size()) : -1;

    if (!reader_ && index_.endsGeneration(token)) {
        end_ = End::endOfGeneration;
        return refused;
    }
    appendPiece(token);
    if (endsWith(batch_.size())) return refused;
    history_.insert(history_.end(), batch_.begin(), batch_.end());
    odds_.observe(history_);
    chooseDraft();
    return refused;
}

bool ReplyInProgress::endsWith(std::size_t count) {
    counts_.generated += static_cast<std::int64_t>(count);
    const auto generated = counts_.generated;
    // Forced tokens count like sampled ones: one at a time the cap would have come first.
    if (cap_ && generated > *cap_) {
        generation_.reachedTokenCap = true;
        end_ = End::tokenCap;
    } else if (reader_ && reader_->isComplete()) {
        end_ = End::recordClosed;
    } else if (cap_ && generated >= *cap_) {
        generation_.reachedTokenCap = true;
        end_ = End::tokenCap;
    } else if (promptTokens_ + generated >= window_) {
        throw GenerationError(GenerationError::Case::exceededContextWindowSize);
    }
    return ended();
}

void ReplyInProgress::appendPiece(llama_token token) {
    if (reader_) {
        reader_->accept(token, generation_.bytes, batch_);
    } else {
        generation_.bytes += index_.piece(token);
        batch_.assign(1, token);
    }
}

// The draft to decode with the next step: looked up in what the model has read, cut before the
// first token that would not be decoded as it stands once drawn (text the record forces after it,
// the end of the reply), as long as this request's odds say it pays, and fitting the cache, the
// cap and one batch with the tokens it follows.
void ReplyInProgress::chooseDraft() {
    std::int64_t most = std::min<std::int64_t>(positions_ - static_cast<std::int64_t>(history_.size()), kMostOutputs - 1);
    if (cap_) most = std::min(most, *cap_ - counts_.generated);
    const int run = lookUpDraft(history_, rule_, static_cast<int>(std::max<std::int64_t>(most, 0)), draft_);
    const auto usable = reader_ ? draft_.begin() + reader_->admittedUnforced(draft_)
                                : std::find_if(draft_.begin(), draft_.end(), [&](llama_token token) {
                                      return index_.piece(token).empty() || index_.endsGeneration(token);
                                  });
    draft_.erase(usable, draft_.end());
    const int worth = odds_.worthDecoding(history_, draft_, run);
    if (!settings.decodeEvery) draft_.resize(static_cast<std::size_t>(worth));
    if (batch_.size() + draft_.size() > static_cast<std::size_t>(kBatchTokens)) draft_.clear();
}

}  // namespace kestrive::platform::llama
