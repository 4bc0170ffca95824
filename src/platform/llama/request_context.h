#pragma once

#include <memory>

#include <llama.h>

namespace kestrive::platform::llama {

// Prompt tokens per llama_decode call. More in one call makes llama.cpp assert for a model without
// causal attention; fewer gains nothing, as llama.cpp computes in pieces of this size anyway.
constexpr int kBatchTokens = 512;

using ContextPtr = std::unique_ptr<llama_context, decltype(&llama_free)>;

// The context one request decodes in, its KV cache holding `tokens` positions, run on one thread
// per physical core. Throws std::runtime_error when llama.cpp cannot make it.
ContextPtr makeRequestContext(llama_model* model, int tokens);

}  // namespace kestrive::platform::llama
