#pragma once

#include <memory>

#include <ggml-cpu.h>
#include <llama.h>

namespace kestrive::platform::llama {

// Prompt tokens per llama_decode call. More in one call makes llama.cpp assert for a model without
// causal attention; fewer gains nothing, as llama.cpp computes in pieces of this size anyway.
constexpr int kBatchTokens = 512;

// The context goes before the threads it computes on.
struct RequestContextDeleter {
    ggml_threadpool* threads = nullptr;
    void operator()(llama_context* context) const {
        llama_free(context);
        if (threads) ggml_threadpool_free(threads);
    }
};
using ContextPtr = std::unique_ptr<llama_context, RequestContextDeleter>;

// The context one request decodes in, its KV cache holding `tokens` positions, on as many threads
// as threadsForModel gives the model. Throws std::runtime_error when llama.cpp cannot make it.
ContextPtr makeRequestContext(llama_model* model, int tokens);

// Overrides the thread count for the contexts made after it (0 restores threadsForModel), so that
// a test can show that a reply does not depend on how many threads computed it.
void useThreadCountForTesting(int threads);

}  // namespace kestrive::platform::llama
