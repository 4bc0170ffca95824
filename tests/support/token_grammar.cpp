#include "support/token_grammar.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/llama/engine/quiet_engine.h"

namespace kestrive::platform::llama {
namespace {

// llama.cpp's grammar admits an end-of-generation token exactly when the grammar may end, which is
// the only way it tells that; any token the vocabulary marks as one will do.
llama_token anyEndOfGeneration(const llama_vocab* vocab) {
    for (const llama_token token : {llama_vocab_eos(vocab), llama_vocab_eot(vocab)})
        if (token != LLAMA_TOKEN_NULL && llama_vocab_is_eog(vocab, token)) return token;
    for (llama_token token = 0; token < llama_vocab_n_tokens(vocab); ++token)
        if (llama_vocab_is_eog(vocab, token)) return token;
    return LLAMA_TOKEN_NULL;
}

}  // namespace

TokenGrammar::TokenGrammar(const llama_vocab* vocab, const std::string& gbnf)
    : sampler_(nullptr), endOfGeneration_(anyEndOfGeneration(vocab)) {
    if (endOfGeneration_ == LLAMA_TOKEN_NULL) throw std::runtime_error("the model has no end-of-generation token");
    {
        // A grammar llama.cpp cannot parse is reported on standard error, not through the log.
        const StandardErrorMuted muted;
        sampler_ = llama_sampler_init_grammar(vocab, gbnf.c_str(), "root");
    }
    if (!sampler_) throw std::runtime_error("llama.cpp could not parse the grammar");
}

TokenGrammar::~TokenGrammar() { llama_sampler_free(sampler_); }

bool TokenGrammar::admits(llama_token token) {
    llama_token_data candidate{token, 0.0f, 0.0f};
    llama_token_data_array single{&candidate, 1, -1, false};
    llama_sampler_apply(sampler_, &single);
    return candidate.logit != -INFINITY;
}

void TokenGrammar::restrict(llama_token_data_array& candidates) {
    // llama.cpp's check holds working state per candidate and per character; over a whole 49k
    // vocabulary at once that peaks near 20 MB. A slice at a time gives the same verdicts.
    constexpr std::size_t kSlice = 4096;
    for (std::size_t start = 0; start < candidates.size; start += kSlice) {
        llama_token_data_array slice{candidates.data + start, std::min(kSlice, candidates.size - start), -1, false};
        llama_sampler_apply(sampler_, &slice);
    }
}

void TokenGrammar::accept(llama_token token) { llama_sampler_accept(sampler_, token); }

bool TokenGrammar::isComplete() { return admits(endOfGeneration_); }

}  // namespace kestrive::platform::llama
