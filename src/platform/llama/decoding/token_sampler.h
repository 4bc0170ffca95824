#pragma once

#include <cstdint>
#include <vector>

#include <llama.h>

#include "platform/llama/decoding/token_set.h"

namespace kestrive::platform::llama {

// Draws each next token from the model's distribution at the asked temperature, with a seeded
// random source, so that one request on one model always gets the same reply. A draw reads the
// logits in place: one pass for the largest, one for the weights and their sum, and the draw
// itself stops where the running sum passes the random point.
class TokenSampler {
public:
    // A temperature of 0 or less always takes the likeliest token.
    TokenSampler(int vocabularySize, float temperature, std::uint64_t seed);

    llama_token draw(const float* logits);

    // From the distribution restricted to `admitted`; LLAMA_TOKEN_NULL when it is empty.
    llama_token draw(const float* logits, const TokenSet& admitted);

private:
    double uniform();

    float inverseTemperature_;  // 0: greedy
    std::uint64_t state_;
    std::vector<float> weights_;
};

}  // namespace kestrive::platform::llama
