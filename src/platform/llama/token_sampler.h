#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <llama.h>

#include "platform/llama/token_grammar.h"

namespace kestrive::platform::llama {

// Draws each next token at the asked temperature from a seeded random source, so one request on
// one model always gets the same reply.
class TokenSampler {
public:
    TokenSampler(const llama_vocab* vocab, float temperature, std::uint32_t seed);
    ~TokenSampler();
    TokenSampler(const TokenSampler&) = delete;
    TokenSampler& operator=(const TokenSampler&) = delete;

    // The next token from the last decoded position's logits. With a grammar, the token is drawn
    // freely and then checked alone; only when the grammar, or `fitsText`, refuses it is the whole
    // vocabulary checked and the token drawn again from what both admit. The grammar is not
    // advanced.
    llama_token sample(llama_context* context, TokenGrammar* grammar,
                       const std::function<bool(llama_token)>& fitsText);

private:
    llama_token_data_array candidatesFrom(const float* logits);
    llama_token draw(llama_token_data_array& candidates);

    llama_sampler* chain_;
    int vocabularySize_;
    std::vector<llama_token_data> candidates_;
};

}  // namespace kestrive::platform::llama
