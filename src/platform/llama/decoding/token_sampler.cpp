/*
 * Turns one row of logits into one token. Both draw overloads pass a fresh random point to
 * drawFrom and differ only in the tokens it visits: the whole vocabulary or an admitted set. They
 * share weights_, overwritten by each sampled draw, and state_, which advances once per draw even
 * when the choice is greedy.
 */
#include "platform/llama/decoding/token_sampler.h"

#include <cmath>
#include <limits>

namespace kestrive::platform::llama {
namespace {

// Visits every token of the vocabulary, or of a set, with the same loop body.
struct EveryToken {
    int size;
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (llama_token token = 0; token < size; ++token) visit(token);
    }
    template <class Visit>
    void forEachWhile(Visit&& visit) const {
        for (llama_token token = 0; token < size; ++token)
            if (!visit(token)) return;
    }
};

template <class Tokens>
llama_token drawFrom(const float* logits, const Tokens& tokens, float inverseTemperature, double point,
                     std::vector<float>& weights) {
    float largest = -std::numeric_limits<float>::infinity();
    llama_token likeliest = LLAMA_TOKEN_NULL;
    tokens.forEach([&](llama_token token) {
        // The null test takes the first token even at minus infinity; on a tie the lowest id
        // stays.
        if (likeliest == LLAMA_TOKEN_NULL || logits[token] > largest) {
            largest = logits[token];
            likeliest = token;
        }
    });
    // With an infinite largest, the subtraction below could give NaN.
    if (likeliest == LLAMA_TOKEN_NULL || inverseTemperature == 0.0f || !std::isfinite(largest)) return likeliest;

    double sum = 0.0;
    tokens.forEach([&](llama_token token) {
        // Taking off the largest keeps exponents at or below 0, so exp cannot overflow: logits 10
        // and 8 at temperature 2 weigh 1 and exp(-1), about 0.37.
        const float weight = std::exp((logits[token] - largest) * inverseTemperature);
        weights[static_cast<std::size_t>(token)] = weight;
        sum += weight;
    });
    const double target = point * sum;
    double running = 0.0;
    llama_token chosen = likeliest;
    tokens.forEachWhile([&](llama_token token) {
        const float weight = weights[static_cast<std::size_t>(token)];
        // A weight that underflowed to 0 must not be chosen, even when target is 0.
        if (weight <= 0.0f) return true;
        running += weight;
        chosen = token;
        // Weights 1, 0.5, 0.5 and point 0.6 give target 1.2: running passes it at 1.5, the second
        // token.
        return running <= target;
    });
    return chosen;
}

}  // namespace

TokenSampler::TokenSampler(int vocabularySize, float temperature, std::uint64_t seed)
    : inverseTemperature_(temperature > 0.0f ? 1.0f / temperature : 0.0f),
      state_(seed),
      weights_(static_cast<std::size_t>(vocabularySize)) {}

// splitmix64: small, fast, and the same sequence on every platform.
double TokenSampler::uniform() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fill a double exactly, giving a value from 0 up to but excluding 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

llama_token TokenSampler::draw(const float* logits) {
    return drawFrom(logits, EveryToken{static_cast<int>(weights_.size())}, inverseTemperature_, uniform(), weights_);
}

llama_token TokenSampler::draw(const float* logits, const TokenSet& admitted) {
    return drawFrom(logits, admitted, inverseTemperature_, uniform(), weights_);
}

}  // namespace kestrive::platform::llama
