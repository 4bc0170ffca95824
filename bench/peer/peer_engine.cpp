// Kestrive's own engine on llama-bench's two measures, through the backend's generate() as a
// request uses it (its context set-up, sampler and grammar included):
//   pp: a 512-token prompt, as tokens per second;
//   tg: guided decoding under a grammar, as milliseconds per token over 128 tokens.
// generate() always makes a context and draws at least one token, so each figure is the
// difference between two calls that differ only in what is measured (512 prompt tokens against
// 1; 129 tokens drawn against 1), which leaves set-up out as llama-bench leaves it out.
//
//   peer-engine MODEL GRAMMAR RUNS     prints {"pp_tokens_per_s": ..., "tg_ms_per_token": ...}
//                                      (medians of RUNS)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <llama.h>

#include "platform/llama/generation.h"
#include "platform/llama/model_file.h"
#include "platform/llama/model_file_testing.h"
#include "platform/llama/quiet_engine.h"
#include "platform/llama/token_grammar.h"

namespace {

namespace engine = kestrive::platform::llama;
using Clock = std::chrono::steady_clock;

constexpr int kPromptTokens = 512;
constexpr int kDecodeTokens = 128;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "peer-engine: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

engine::LaidOutPrompt plainPrompt(const std::string& text) { return {text, 0, text.size()}; }

struct Prompt {
    engine::LaidOutPrompt text;
    int tokens = 0;
};

// Repeated words, until the prompt (its BOS included) is at least `tokens` long.
Prompt promptOf(const llama_vocab* vocab, int tokens) {
    Prompt prompt;
    while (prompt.tokens < tokens) {
        prompt.text = plainPrompt(prompt.text.text + " the");
        prompt.tokens = static_cast<int>(engine::tokenizePrompt(vocab, prompt.text).size());
    }
    return prompt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: peer-engine MODEL GRAMMAR RUNS");
    std::ifstream grammarFile(argv[2]);
    const std::string gbnf{std::istreambuf_iterator<char>(grammarFile), {}};
    const int runs = std::max(1, std::atoi(argv[3]));

    engine::quietEngine();
    engine::useModelFileForTesting(argv[1]);
    llama_model* model = engine::modelFile().model;
    if (!model) fail(std::string("cannot load ") + argv[1]);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto longPrompt = promptOf(vocab, kPromptTokens);
    const auto shortPrompt = promptOf(vocab, 1);

    const auto timed = [&](const Prompt& prompt, int cap, bool guided) {
        kestrive::platform::GenerationOptions options;
        options.temperature = 0.1;
        options.maximumResponseTokens = cap;
        engine::TokenGrammar grammar(vocab, gbnf);
        const auto start = Clock::now();
        const auto generation = engine::generate(model, prompt.text, options, guided ? &grammar : nullptr);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!generation.reachedTokenCap) fail("the reply ended before its cap: the difference would not be " +
                                              std::to_string(cap) + " tokens");
        return ms;
    };

    timed(longPrompt, 1, false);  // first touch of the weights and the heap, counted nowhere
    std::vector<double> pp, tg;
    for (int run = 0; run < runs; ++run) {
        const double base = timed(shortPrompt, 1, false);
        pp.push_back((longPrompt.tokens - shortPrompt.tokens) / ((timed(longPrompt, 1, false) - base) / 1000));
        const double guidedBase = timed(shortPrompt, 1, true);
        tg.push_back((timed(shortPrompt, kDecodeTokens + 1, true) - guidedBase) / kDecodeTokens);
    }
    std::printf("{\"pp_tokens_per_s\": %.3f, \"tg_ms_per_token\": %.4f}\n", median(pp), median(tg));
}
