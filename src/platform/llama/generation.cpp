#include "platform/llama/generation.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <llama.h>

#include "platform/generation_error.h"
#include "platform/llama/decoding/drafts.h"
#include "platform/llama/decoding/record_decoder.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/prompt_bound.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/decoding/token_sampler.h"
#include "platform/llama/decoding/vocabulary_index.h"

namespace kestrive::platform::llama {
namespace {

// Fixed, so that one request on one model always gets the same reply.
constexpr std::uint32_t kSeed = 20240611;

// Unset, the model's own distribution is sampled.
constexpr float kDefaultTemperature = 1.0f;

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

void afterStep() {
    if (generationWatch && generationWatch->afterStep) generationWatch->afterStep();
}

// Decodes `count` tokens after what the context holds, in as few calls as the batch size allows.
void decode(RequestContext& context, llama_token* tokens, int count, const char* failure) {
    for (int start = 0; start < count; start += kBatchTokens) {
        const int batch = std::min(kBatchTokens, count - start);
        if (decodeShared(context, tokens + start, batch) != 0) throw std::runtime_error(failure);
        afterStep();
    }
}

void decode(RequestContext& context, std::vector<llama_token>& tokens, const char* failure) {
    decode(context, tokens.data(), static_cast<int>(tokens.size()), failure);
}

// The prompt's first `opening` tokens (fewer than all), from warm entries where a service keeps
// them, else decoded as a batch of their own; returns how many came warm.
int decodeOpening(RequestContext& context, std::vector<llama_token>& prompt, std::size_t opening) {
    if (opening == 0) return 0;
    WarmOpenings* warm = generationWatch ? generationWatch->warm : nullptr;
    llama_context* const llama = context.llama.get();
    const auto same = [&](const WarmOpenings::Opening& kept) {
        return kept.tokens.size() == opening && std::equal(kept.tokens.begin(), kept.tokens.end(), prompt.begin());
    };
    if (warm) {
        const auto found = std::find_if(warm->openings.begin(), warm->openings.end(), same);
        if (found != warm->openings.end() &&
            llama_state_seq_set_data(llama, found->state.data(), found->state.size(), 0) == found->state.size()) {
            found->lastUsed = ++warm->uses;
            return static_cast<int>(opening);
        }
        // A restore that failed leaves nothing usable of it behind.
        llama_memory_seq_rm(llama_get_memory(llama), 0, 0, -1);
    }
    decode(context, prompt.data(), static_cast<int>(opening), "llama.cpp could not decode the prompt");
    if (warm) {
        WarmOpenings::Opening kept{{prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(opening)}, {}, ++warm->uses};
        kept.state.resize(llama_state_seq_get_size(llama, 0));
        kept.state.resize(llama_state_seq_get_data(llama, kept.state.data(), kept.state.size(), 0));
        if (!kept.state.empty()) {
            if (warm->openings.size() >= warm->most) {
                const auto oldest = std::min_element(warm->openings.begin(), warm->openings.end(),
                                                     [](const auto& a, const auto& b) { return a.lastUsed < b.lastUsed; });
                warm->openings.erase(oldest);
            }
            warm->openings.push_back(std::move(kept));
        }
    }
    return 0;
}

GenerationSettings settings;

// The draft to decode with the next step: looked up in what the model has read, cut before the
// first token that would not be decoded as it stands once drawn (text the record forces after
// it, the end of the reply), and as long as this request's odds say it pays.
void chooseDraft(const std::vector<llama_token>& history, const DraftRule& rule, int most, RecordDecoder* reader,
                 const VocabularyIndex& index, DraftOdds& odds, std::vector<llama_token>& draft) {
    const int run = lookUpDraft(history, rule, most, draft);
    const auto usable = reader ? draft.begin() + reader->admittedUnforced(draft)
                               : std::find_if(draft.begin(), draft.end(), [&](llama_token token) {
                                     return index.piece(token).empty() || index.endsGeneration(token);
                                 });
    draft.erase(usable, draft.end());
    const int worth = odds.worthDecoding(history, draft, run);
    if (!settings.decodeEvery) draft.resize(static_cast<std::size_t>(worth));
}

}  // namespace

void useGenerationSettings(GenerationSettings replacement) { settings = std::move(replacement); }

std::size_t WarmOpenings::bytes() const {
    std::size_t total = 0;
    for (const auto& opening : openings) total += opening.state.size() + opening.tokens.size() * sizeof(llama_token);
    return total;
}

Generation generate(llama_model* model, const LaidOutPrompt& promptText, const GenerationOptions& options,
                    const RecordSyntax* record, int window) try {
    GenerationTrace* const trace = generationTrace;
    const auto ended = [trace](GenerationTrace::End end) {
        if (trace) trace->end = end;
    };
    if (trace) {
        trace->begun = GenerationTrace::Clock::now();
        trace->promptText = promptText.text;
    }
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto& index = VocabularyIndex::of(vocab);

    std::size_t opening = 0;
    auto prompt = tokenizePrompt(vocab, promptText, window, &opening);
    const int promptLength = static_cast<int>(prompt.size());
    if (trace) {
        trace->promptTokens = promptLength;
        if (trace->promptTokenized) trace->promptTokenized(*trace);
    }
    if (prompt.empty()) throw std::runtime_error("the prompt has no tokens to decode");
    // The reply needs room for at least its first token.
    if (promptLength >= window) throw GenerationError(GenerationError::Case::exceededContextWindowSize);

    Generation generation;
    const auto cap = options.maximumResponseTokens;
    if (cap && *cap <= 0) {
        generation.reachedTokenCap = true;
        ended(GenerationTrace::End::tokenCap);
        return generation;
    }

    // The KV cache holds what this request can use: its prompt and, when capped, its cap.
    const int room = window - promptLength;
    const int usable = cap && *cap < room ? promptLength + static_cast<int>(*cap) : window;

    RequestContext context = makeRequestContext(model, usable);
    llama_context* const llama = context.llama.get();
    if (trace) trace->contextTokens = usable;
    const float temperature = options.temperature ? static_cast<float>(*options.temperature) : kDefaultTemperature;
    TokenSampler sampler(index.size(), temperature, settings.seed.value_or(kSeed));
    std::optional<RecordDecoder> reader;
    if (record) reader.emplace(*record, index, vocab);
    // A refused draft's positions leave the cache after the step.
    const DraftRule rule = context.takesBackPositions ? settings.drafts.value_or(DraftRule{}) : DraftRule{0, 0, 0};

    // The tokens of the reply not yet decoded: with a record, its opening text first, then each
    // sampled token with the text forced after it.
    std::vector<llama_token> batch;
    if (reader) reader->begin(generation.bytes, batch);
    if (trace) trace->reply = generation.bytes;

    std::int64_t generated = 0;
    // Counts `count` more tokens of the reply; true when the reply ends with them.
    const auto endsWith = [&](std::size_t count) {
        generated += static_cast<std::int64_t>(count);
        if (trace) trace->generated = generated;
        // Forced tokens count like sampled ones: one at a time the cap would have come first.
        if (cap && generated > *cap) {
            generation.reachedTokenCap = true;
            ended(GenerationTrace::End::tokenCap);
            return true;
        }
        if (reader && reader->isComplete()) {
            ended(GenerationTrace::End::recordClosed);
            return true;
        }
        if (cap && generated >= *cap) {
            generation.reachedTokenCap = true;
            ended(GenerationTrace::End::tokenCap);
            return true;
        }
        if (promptLength + generated >= window) throw GenerationError(GenerationError::Case::exceededContextWindowSize);
        return false;
    };
    const auto appendPiece = [&](llama_token token) {
        if (reader) {
            reader->accept(token, generation.bytes, batch);
        } else {
            generation.bytes += index.piece(token);
            batch.assign(1, token);
        }
        if (trace) trace->reply.append(generation.bytes, trace->reply.size());
    };

    if (endsWith(batch.size())) return generation;
    // The record's opening rides with the prompt's last batch.
    prompt.insert(prompt.end(), batch.begin(), batch.end());
    if (trace) trace->promptDecoding = GenerationTrace::Clock::now();
    // The opening never takes the whole prompt: the last batch gives the first token's logits.
    if (opening >= prompt.size()) opening = 0;
    const int warmTokens = decodeOpening(context, prompt, opening);
    if (generationWatch) generationWatch->warmTokens = warmTokens;
    decode(context, prompt.data() + opening, static_cast<int>(prompt.size() - opening),
           "llama.cpp could not decode the prompt");
    if (trace) trace->promptDecoded = GenerationTrace::Clock::now();

    // What the model has read and keeps: drafts are looked up in it.
    std::vector<llama_token> history = std::move(prompt);
    std::vector<llama_token> draft;
    std::vector<llama_token> step;
    std::vector<float> scripted;
    // Quantized weights make a wide step dearer (drafts.h).
    DraftOdds odds(llama_model_size(model) < 2 * llama_model_n_params(model));
    for (;;) {
        // Each position is drawn as it would be without a draft, and a drafted token is kept when
        // the draw is that token: it is kept with exactly its probability, and a refusal's draw
        // is the distribution without it, so replies keep the distribution they have one token at
        // a time. Drawn from the whole distribution and kept if admitted, else drawn again from
        // the admitted tokens alone: together exactly the distribution restricted to what the
        // record admits, and the whole vocabulary is looked at only when the first draw misses.
        const int outputs = 1 + static_cast<int>(draft.size());
        std::size_t kept = 0;
        llama_token token = LLAMA_TOKEN_NULL;
        for (;; ++kept) {
            const float* logits = llama_get_logits_ith(llama, static_cast<int32_t>(kept) - outputs);
            if (!logits) throw std::runtime_error("llama.cpp returned no logits");
            if (settings.logits) {
                scripted.assign(logits, logits + index.size());
                settings.logits(history, scripted.data());
                logits = scripted.data();
            }
            token = sampler.draw(logits);
            if (trace) ++trace->sampled;
            if (reader && !reader->admits(token)) {
                token = sampler.draw(logits, reader->admittedTokens());
                // The record needs a byte that no token of this vocabulary spells there.
                if (token == LLAMA_TOKEN_NULL) throw GenerationError(GenerationError::Case::decodingFailure);
            }
            if (kept == draft.size() || token != draft[kept]) break;
            // Decoded already, and nothing is forced after a drafted token.
            appendPiece(token);
            history.push_back(token);
            if (trace) ++trace->draftKept;
            if (endsWith(1)) return generation;
        }
        if (kept < draft.size() &&
            !llama_memory_seq_rm(llama_get_memory(llama), 0, static_cast<llama_pos>(history.size()), -1))
            throw std::runtime_error("llama.cpp could not drop a refused draft");

        if (!reader && index.endsGeneration(token)) {
            ended(GenerationTrace::End::endOfGeneration);
            return generation;
        }
        appendPiece(token);
        if (endsWith(batch.size())) return generation;
        history.insert(history.end(), batch.begin(), batch.end());
        odds.observe(history);

        // The draft fits the cache and ends where the reply would.
        std::int64_t most = std::min<std::int64_t>(usable - static_cast<std::int64_t>(history.size()), kMostOutputs - 1);
        if (cap) most = std::min(most, *cap - generated);
        chooseDraft(history, rule, static_cast<int>(std::max<std::int64_t>(most, 0)), reader ? &*reader : nullptr, index,
                    odds, draft);
        if (batch.size() + draft.size() > static_cast<std::size_t>(kBatchTokens)) {
            draft.clear();
            decode(context, batch, "llama.cpp could not decode");
        } else {
            step = batch;
            step.insert(step.end(), draft.begin(), draft.end());
            if (decodeShared(context, step.data(), static_cast<int>(step.size()), 1 + static_cast<int>(draft.size())) != 0)
                throw std::runtime_error("llama.cpp could not decode");
        }
        if (trace) {
            ++trace->steps;
            trace->drafted += static_cast<std::int64_t>(draft.size());
        }
        afterStep();
    }
} catch (...) {
    if (generationTrace) {
        generationTrace->end = GenerationTrace::End::failed;
        generationTrace->failure = std::current_exception();
    }
    throw;
}

}  // namespace kestrive::platform::llama
