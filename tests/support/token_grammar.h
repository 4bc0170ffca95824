#pragma once

#include <string>

#include <llama.h>

namespace kestrive::platform::llama {

// A GBNF grammar over one model's tokens, tracking how far the reply has come. llama.cpp's grammar
// sampler tests every candidate it is handed; handed the whole vocabulary it costs milliseconds a
// token, handed one token it costs microseconds. Callers ask about the one token they drew first.
class TokenGrammar {
public:
    // Throws std::runtime_error when llama.cpp cannot parse `gbnf` (start rule `root`).
    TokenGrammar(const llama_vocab* vocab, const std::string& gbnf);
    ~TokenGrammar();
    TokenGrammar(const TokenGrammar&) = delete;
    TokenGrammar& operator=(const TokenGrammar&) = delete;

    // Whether `token` may come next.
    bool admits(llama_token token);

    // Sets the logit of every candidate that may not come next to -infinity.
    void restrict(llama_token_data_array& candidates);

    // Moves past `token`, which must be admitted.
    void accept(llama_token token);

    // Whether the reply is whole: the grammar lets it end here. Our grammars admit nothing after
    // the root object closes, so this is the moment to stop.
    bool isComplete();

private:
    llama_sampler* sampler_;
    llama_token endOfGeneration_;
};

}  // namespace kestrive::platform::llama
