#include "platform/llama/request_context.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "platform/huge_page_heap.h"
#include "platform/llama/threads.h"

namespace kestrive::platform::llama {
namespace {

// Room for llama.cpp's compute buffers beside the KV cache (15 to 25 MB at 49k tokens).
constexpr std::size_t kComputeBytes = std::size_t(32) << 20;

// Keys and values, f16, for every layer's KV heads. Models whose heads are not n_embd / n_head
// wide get a rough figure, which only sizes the heap reserve.
std::size_t kvCacheBytes(const llama_model* model, int tokens) {
    const auto headSize = static_cast<std::size_t>(llama_model_n_embd(model) / std::max(1, llama_model_n_head(model)));
    return static_cast<std::size_t>(tokens) * 2 * static_cast<std::size_t>(llama_model_n_layer(model)) *
           static_cast<std::size_t>(llama_model_n_head_kv(model)) * headSize * 2;
}

}  // namespace

ContextPtr makeRequestContext(llama_model* model, int tokens) {
    platform::reserveHugePageHeap(kvCacheBytes(model, tokens) + kComputeBytes);

    const int threads = physicalCoreCount();
    auto params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(tokens);
    params.n_batch = kBatchTokens;
    params.n_ubatch = kBatchTokens;
    // Only the last position's logits are read: room for more costs memory (the vocabulary times
    // the batch, about 100 MB at 49k tokens) and buys nothing.
    params.n_outputs_max = 1;
    params.n_threads = threads;
    params.n_threads_batch = threads;
    params.no_perf = true;
    ContextPtr context(llama_init_from_model(model, params), llama_free);
    if (!context) throw std::runtime_error("llama.cpp could not make a context");
    return context;
}

}  // namespace kestrive::platform::llama
