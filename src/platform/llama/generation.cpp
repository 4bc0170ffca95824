#include "platform/llama/generation.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <llama.h>

#include "platform/generation_error.h"
#include "platform/utf8.h"
#include "platform/llama/request_context.h"
#include "platform/llama/token_sampler.h"

namespace kestrive::platform::llama {
namespace {

// Fixed, so that one request on one model always gets the same reply.
constexpr std::uint32_t kSeed = 20240611;

// Unset, the model's own distribution is sampled.
constexpr float kDefaultTemperature = 1.0f;

// Appends the tokens of `text`; `parseSpecial` lets text that spells a control token become it.
void appendTokens(const llama_vocab* vocab, std::string_view text, bool addSpecial, bool parseSpecial,
                  std::vector<llama_token>& tokens) {
    // Beyond this llama.cpp's 32-bit lengths overflow; no tokenizer fits such a text in the window.
    if (text.size() > INT32_MAX / 2) throw GenerationError(GenerationError::Case::exceededContextWindowSize);
    const auto length = static_cast<int32_t>(text.size());
    const auto start = tokens.size();
    tokens.resize(start + text.size() + 2);
    int32_t count = llama_tokenize(vocab, text.data(), length, tokens.data() + start,
                                   static_cast<int32_t>(tokens.size() - start), addSpecial, parseSpecial);
    if (count < 0 && count != INT32_MIN) {
        tokens.resize(start + static_cast<std::size_t>(-count));
        count = llama_tokenize(vocab, text.data(), length, tokens.data() + start, -count, addSpecial, parseSpecial);
    }
    if (count < 0) throw std::runtime_error("llama.cpp could not tokenize the prompt");
    tokens.resize(start + static_cast<std::size_t>(count));
}

std::string piece(const llama_vocab* vocab, llama_token token) {
    char buffer[256];
    // special=false: control tokens (a template's turn markers) are not part of the reply's text.
    int32_t length = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, /*special=*/false);
    if (length >= 0) return std::string(buffer, static_cast<std::size_t>(length));
    std::string longer(static_cast<std::size_t>(-length), '\0');
    length = llama_token_to_piece(vocab, token, longer.data(), static_cast<int32_t>(longer.size()), 0, false);
    if (length < 0) throw std::runtime_error("llama.cpp could not render a token");
    longer.resize(static_cast<std::size_t>(length));
    return longer;
}

// The bytes of a character the text has begun but not finished; empty when it ends whole.
std::string unfinishedCharacter(const std::string& text) {
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0xC0) --start;
    const auto tail = text.substr(start);
    return utf8CharacterLength(tail, 0) == tail.size() ? std::string() : tail;
}

}  // namespace

std::vector<llama_token> tokenizePrompt(const llama_vocab* vocab, const LaidOutPrompt& prompt) {
    const std::string_view text = prompt.text;
    std::vector<llama_token> tokens;
    appendTokens(vocab, text.substr(0, prompt.promptBegin), true, true, tokens);
    appendTokens(vocab, text.substr(prompt.promptBegin, prompt.promptEnd - prompt.promptBegin), tokens.empty(), false,
                 tokens);
    appendTokens(vocab, text.substr(prompt.promptEnd), false, true, tokens);
    // A chat template that writes its own BOS text gets a second BOS from add_special.
    const llama_token bos = llama_vocab_bos(vocab);
    if (tokens.size() >= 2 && bos != LLAMA_TOKEN_NULL && tokens[0] == bos && tokens[1] == bos) tokens.erase(tokens.begin());
    return tokens;
}

Generation generate(llama_model* model, const LaidOutPrompt& promptText, const GenerationOptions& options,
                    TokenGrammar* grammar) {
    const llama_vocab* vocab = llama_model_get_vocab(model);

    auto prompt = tokenizePrompt(vocab, promptText);
    const int promptLength = static_cast<int>(prompt.size());
    if (prompt.empty()) throw std::runtime_error("the prompt has no tokens to decode");
    // The reply needs room for at least its first token.
    if (promptLength >= kContextWindow) throw GenerationError(GenerationError::Case::exceededContextWindowSize);

    Generation generation;
    const auto cap = options.maximumResponseTokens;
    if (cap && *cap <= 0) {
        generation.reachedTokenCap = true;
        return generation;
    }

    // The KV cache holds what this request can use: its prompt and, when capped, its cap.
    const int room = kContextWindow - promptLength;
    const int usable = cap && *cap < room ? promptLength + static_cast<int>(*cap) : kContextWindow;

    const ContextPtr context = makeRequestContext(model, usable);

    const float temperature = options.temperature ? static_cast<float>(*options.temperature) : kDefaultTemperature;
    TokenSampler sampler(vocab, temperature, kSeed);

    for (int start = 0; start < promptLength; start += kBatchTokens) {
        const int count = std::min(kBatchTokens, promptLength - start);
        if (llama_decode(context.get(), llama_batch_get_one(prompt.data() + start, count)) != 0)
            throw std::runtime_error("llama.cpp could not decode the prompt");
    }

    // A record must read as JSON, so its text stays well-formed UTF-8 as it grows.
    const auto fitsText = [&](llama_token candidate) {
        return isUtf8Prefix(unfinishedCharacter(generation.bytes) + piece(vocab, candidate));
    };
    for (int64_t generated = 0;;) {
        llama_token token = sampler.sample(context.get(), grammar, fitsText);
        if (llama_vocab_is_eog(vocab, token)) return generation;

        generation.bytes += piece(vocab, token);
        ++generated;
        if (grammar) {
            grammar->accept(token);
            if (grammar->isComplete()) return generation;
        }
        if (cap && generated >= *cap) {
            generation.reachedTokenCap = true;
            return generation;
        }
        if (promptLength + generated >= kContextWindow)
            throw GenerationError(GenerationError::Case::exceededContextWindowSize);

        if (llama_decode(context.get(), llama_batch_get_one(&token, 1)) != 0)
            throw std::runtime_error("llama.cpp could not decode");
    }
}

}  // namespace kestrive::platform::llama
