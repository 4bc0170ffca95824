#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <ggml-cpu.h>
#include <llama.h>

#include "platform/llama/engine/busy_cores.h"
#include "platform/llama/engine/core_leases.h"

namespace kestrive::platform::llama {

// Prompt tokens per llama_decode call. More in one call makes llama.cpp assert for a model without
// causal attention; fewer gains nothing, as llama.cpp computes in pieces of this size anyway.
constexpr int kBatchTokens = 512;

// How many of a prompt's `count` tokens still to decode go in the next call of at most `most`
// (a whole multiple of 8): all when they fit, else a whole multiple of 8 that leaves no lone token
// for the last call, which would be computed with other kernels (decodeShared).
int promptCallTokens(int count, int most);

// The context goes before the threads it computes on.
struct RequestContextDeleter {
    ggml_threadpool* threads = nullptr;
    void operator()(llama_context* context) const {
        llama_free(context);
        if (threads) ggml_threadpool_free(threads);
    }
};
using ContextPtr = std::unique_ptr<llama_context, RequestContextDeleter>;

// The context one request decodes in, and the cores it decodes on. The lease is declared first so
// that it ends last, after the threads that ran on its cores.
struct RequestContext {
    CoreLease cores;
    ContextPtr llama;
    ThreadPlacement threads;           // which of the leased cores each thread decodes on
    std::uint64_t weightBytes = 0;
    int poolThreads = 1;
    std::vector<std::int8_t> outputs;  // which tokens of a decode call give logits
    int sharingBatchTokens = 0;        // a prompt batch's length while short of cores
    bool takesBackPositions = false;   // the cache can drop its last positions (no recurrent state)
    bool stopping = false;             // a decode in flight is watched for cores coming free or busy
    bool shortOfCores = false;         // the decode in flight has fewer cores than it could use
    std::chrono::steady_clock::time_point nextFreedLook;
};

// The most tokens of one decode call whose logits are read: the sampled token's and a draft's.
constexpr int kMostOutputs = 8;

// A context whose KV cache holds `tokens` positions for each of `sequences` sequences (a cache
// stream each, so that no sequence's attention depends on another's), with a thread pool of one
// thread per core the process may use, and a place among the requests running at once. Throws
// std::runtime_error when llama.cpp cannot make it.
RequestContext makeRequestContext(llama_model* model, int tokens, int sequences = 1);

// Decodes `count` tokens after what the context holds, on the cores that this request's share
// gives it now (looked at afresh between calls); returns llama_decode's result. The last
// `outputs` tokens (at most kMostOutputs) give logits: llama_get_logits_ith(context, i - outputs)
// for the i-th of them.
// `steps`: the tokens come after a reply's first (a drawn token, forced text, a draft), and every
// row is computed as it would be in a call of its own row (rows_alike below).
int decodeShared(RequestContext& context, llama_token* tokens, int count, int outputs = 1, bool steps = false);

// Decodes `batch` whole, rows of several sequences with their own positions and outputs, on the
// cores the request's share gives it now; returns llama_decode's result. `steps` as above.
int decodeRows(RequestContext& context, const llama_batch& batch, bool steps);

// A reply's steps may share a call with other replies' steps, and a draft rides with the token it
// follows: so that neither changes a reply, those calls compute each row with the kernels of a
// one-row product, the weights read once for all rows (ggml_cpu_set_rows_alike, our patch). A
// prompt's rows are computed by ggml's own matrix kernels, in calls of the request's own: its
// tokens are many, and split only where the split changes no number (decodeShared).
void computeRowsAlike(bool steps);

// From now on every decode runs on the next count of `counts` in turn, whatever the cores (an
// empty list restores the leases), so that a test can show that a reply does not depend on how
// many threads computed it, nor on the count changing during a request; and, given `sharingTokens`,
// splits its tokens as a decode short of cores does, in calls of about that many.
void useThreadCountsForTesting(std::vector<int> counts, int sharingTokens = 0);

// From now on the first try of every decode stops after `nodes` of its graph's nodes and is done
// again (0 restores normal decoding), as a decode short of cores is when cores come free; returns
// how many decodes were stopped since the last call.
int stopDecodesEarlyForTesting(int nodes);

}  // namespace kestrive::platform::llama
