/*
 * Turns the logits of the last decoded position into one token, using a temperature and
 * seeded-draw chain. A first draw ignores the grammar; if it is refused, a loop rebuilds the
 * candidates, masks them and draws again until a token passes or none is left. Both paths share
 * one candidate buffer, overwritten on each rebuild.
 */
#include "platform/llama/token_sampler.h"

#include <cmath>
#include <stdexcept>

#include "platform/generation_error.h"

namespace kestrive::platform::llama {

TokenSampler::TokenSampler(const llama_vocab* vocab, float temperature, std::uint32_t seed)
    : chain_(llama_sampler_chain_init(llama_sampler_chain_default_params())), vocabularySize_(llama_vocab_n_tokens(vocab)) {
    if (!chain_) throw std::runtime_error("llama.cpp could not make a sampler chain");
    // Order matters: the draw added next must see logits already scaled. The chain owns both
    // samplers, so freeing it frees them.
    llama_sampler_chain_add(chain_, llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain_, llama_sampler_init_dist(seed));
}

TokenSampler::~TokenSampler() { llama_sampler_free(chain_); }

llama_token TokenSampler::sample(llama_context* context, TokenGrammar* grammar,
                                 const std::function<bool(llama_token)>& fitsText) {
    const float* logits = llama_get_logits_ith(context, -1);
    if (!logits) throw std::runtime_error("llama.cpp returned no logits");

    auto candidates = candidatesFrom(logits);
    llama_token token = draw(candidates);
    // Without a grammar, `fitsText` is never asked.
    if (grammar && (!grammar->admits(token) || !fitsText(token))) {
        // The grammar reads characters, not bytes: it would let byte tokens spell a malformed
        // character, so tokens the text cannot take are struck out one by one as they come up.
        std::vector<llama_token> unfit;
        for (;;) {
            // The draw scaled the logits in place: at temperature 0.5, 2.0 became 4.0, and reusing
            // it would give 8.0.
            candidates = candidatesFrom(logits);
            // `candidates` points into this buffer, and just after the rebuild a token's id is its
            // index.
            for (const llama_token struck : unfit) candidates_[static_cast<std::size_t>(struck)].logit = -INFINITY;
            grammar->restrict(candidates);
            token = draw(candidates);
            // Every token refused: the grammar needs a character that no token of this vocabulary spells.
            if (candidates.data[candidates.selected].logit == -INFINITY)
                throw GenerationError(GenerationError::Case::decodingFailure);
            if (fitsText(token)) break;
            // A struck token drawn again throws above, so each round adds a new one and the loop
            // ends.
            unfit.push_back(token);
        }
    }
    llama_sampler_accept(chain_, token);
    return token;
}

llama_token_data_array TokenSampler::candidatesFrom(const float* logits) {
    candidates_.resize(static_cast<std::size_t>(vocabularySize_));
    for (llama_token token = 0; token < vocabularySize_; ++token) candidates_[token] = {token, logits[token], 0.0f};
    // Selected starts at -1, which `draw` rejects if the chain leaves it so.
    return {candidates_.data(), candidates_.size(), -1, false};
}

llama_token TokenSampler::draw(llama_token_data_array& candidates) {
    llama_sampler_apply(chain_, &candidates);
    if (candidates.selected < 0 || static_cast<std::size_t>(candidates.selected) >= candidates.size)
        throw std::runtime_error("llama.cpp's sampler chose no token");
    return candidates.data[candidates.selected].id;
}

}  // namespace kestrive::platform::llama
