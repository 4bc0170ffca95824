#include "platform/llama/engine/request_context.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "platform/huge_page_heap.h"
#include "platform/llama/engine/thread_room.h"
#include "platform/llama/engine/threads.h"

namespace kestrive::platform::llama {
namespace {

// Room for llama.cpp's graphs and the compute buffers beside the KV cache and the attention scores
// (15 to 25 MB at 49k tokens), and for a batch's activations, a few dozen times the embedding wide.
constexpr std::size_t kComputeBytes = std::size_t(32) << 20;
constexpr std::size_t kActivationWidths = 24;

// A request short of cores decodes its prompt in batches of about this long, so that it takes up
// cores that come free (a holder killed, say) within about a tenth of a second. On the few
// threads such a request has, short batches cost little: llama-bench on an EPYC, the 135M shape's
// prompt at batches of 32 / 64 / 256 tokens: 269 / 278 / 304 tokens/s on one thread (658 / 785
// / 928 on four).
constexpr double kSharingBatchSeconds = 0.06;
constexpr int kFewestSharingTokens = 8;
constexpr int kMostSharingTokens = 64;
constexpr int kFirstSharingTokens = kFewestSharingTokens;  // before a batch has been timed
// Those batches are whole multiples of this many tokens. llama.cpp's repacked kernels (Q4_0, Q4_K
// on x86) take a batch's tokens four at a time and the last few with another kernel, which rounds
// otherwise: split at other lengths, a prompt's tokens would meet other kernels than unsplit, and
// a request short of cores would get another reply (seen on Q4_K_M).
constexpr int kSharingTokensStep = 8;
static_assert(kFewestSharingTokens % kSharingTokensStep == 0 && kMostSharingTokens % kSharingTokensStep == 0);

int sharingCallTokens(double fitting) {
    const double bounded = std::clamp(fitting, double(kFewestSharingTokens), double(kMostSharingTokens));
    return static_cast<int>(bounded) / kSharingTokensStep * kSharingTokensStep;
}

// How often a decode short of cores looks whether cores came free: a few system calls, against
// batches of tens of milliseconds.
constexpr auto kFreedLookEvery = std::chrono::milliseconds(10);

std::vector<int> threadCountsForTesting;
int sharingTokensForTesting = 0;
std::size_t nextCountForTesting = 0;
int stopAfterNodesForTesting = 0;
int nodesSeenForTesting = 0;
int stopsForTesting = 0;

// ggml asks this between the nodes of a graph, on the decode's first thread. A decode short of
// cores stops when cores come free, to be done again on them: otherwise the request would take them
// up only at the end of the batch, which may be long (a new process's first batch touches every
// weight page once, a fifth of a second for 530 MB on a virtual machine here). A decode whose
// threads are pinned stops when one of their cores turns out busy, to be done again without it: a
// prompt's batch can take a second, and the thread on a shared core holds up every meeting in it.
// llama.cpp takes a stopped batch's positions back out of the cache, and no number depends on the
// threads, so doing it again changes no logit.
bool stopForCoreChange(void* data) {
    auto& context = *static_cast<RequestContext*>(data);
    if (coreTurnedBusy(context.threads)) return true;
    if (!context.shortOfCores) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < context.nextFreedLook) return false;
    context.nextFreedLook = now + kFreedLookEvery;
    return coresCameFree(context.cores);
}

bool stopForTesting(void*) { return ++nodesSeenForTesting == stopAfterNodesForTesting; }

// Sets or clears the watch only when it changes: a token's decode pays for nothing.
void watchDecode(RequestContext& context, bool (*stop)(void*)) {
    if (!stop && !context.stopping) return;
    llama_set_abort_callback(context.llama.get(), stop, stop ? &context : nullptr);
    context.stopping = stop != nullptr;
}

// Keys and values, f16, for every layer's KV heads. Models whose heads are not n_embd / n_head
// wide get a rough figure, which only sizes the heap reserve.
std::size_t kvCacheBytes(const llama_model* model, int tokens) {
    const auto headSize = static_cast<std::size_t>(llama_model_n_embd(model) / std::max(1, llama_model_n_head(model)));
    return static_cast<std::size_t>(tokens) * 2 * static_cast<std::size_t>(llama_model_n_layer(model)) *
           static_cast<std::size_t>(llama_model_n_head_kv(model)) * headSize * 2;
}

// Without flash attention a prompt batch's scores against every position are one f32 matrix per
// head (the softmax reuses it: 145 MiB of compute buffer for stories260K's 134 MiB of scores).
std::size_t attentionScoreBytes(const llama_model* model, int tokens) {
    return static_cast<std::size_t>(tokens) * kBatchTokens * static_cast<std::size_t>(llama_model_n_head(model)) *
           sizeof(float);
}

std::size_t activationBytes(const llama_model* model) {
    return kBatchTokens * kActivationWidths * static_cast<std::size_t>(llama_model_n_embd(model)) * sizeof(float);
}

}  // namespace

void useThreadCountsForTesting(std::vector<int> counts, int sharingTokens) {
    threadCountsForTesting = std::move(counts);
    nextCountForTesting = 0;
    sharingTokensForTesting = sharingTokens;
}

int stopDecodesEarlyForTesting(int nodes) {
    stopAfterNodesForTesting = nodes;
    return std::exchange(stopsForTesting, 0);
}

int promptCallTokens(int count, int most) {
    if (count <= most) return count;
    return count - most == 1 ? most - kSharingTokensStep : most;
}

void computeRowsAlike(bool steps) { ggml_cpu_set_rows_alike(steps); }

RequestContext makeRequestContext(llama_model* model, int tokens, int sequences) {
    RequestContext request{.cores = startLease(),
                           .llama = nullptr,
                           .threads = {},
                           .weightBytes = llama_model_size(model),
                           .poolThreads = 1,
                           .outputs = {},
                           .sharingBatchTokens = kFirstSharingTokens,
                           .takesBackPositions = false,
                           .stopping = false,
                           .shortOfCores = false,
                           .nextFreedLook = {}};
    int most = static_cast<int>(request.cores.cores.size());
    for (const int count : threadCountsForTesting) most = std::max(most, count);

    auto params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(tokens) * static_cast<std::uint32_t>(sequences);
    params.n_seq_max = static_cast<std::uint32_t>(sequences);
    params.kv_unified = sequences == 1;
    params.n_batch = kBatchTokens;
    params.n_ubatch = kBatchTokens;
    // Only the last positions' logits are read: room for a whole batch's would cost the vocabulary
    // times the batch (about 100 MB at 49k tokens) and buy nothing.
    params.n_outputs_max = static_cast<std::uint32_t>(kMostOutputs * sequences);
    params.n_threads = 1;
    params.n_threads_batch = 1;
    // ggml's flash attention splits a decoded token's attention over the threads and adds the
    // parts back together in an order that depends on their number, so the same request would
    // get a different reply on another machine. Without it every value is computed whole by one
    // thread, whatever the count.
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    params.no_perf = true;

    // One pool for the whole request, made for every core it might come to hold: each decode then
    // runs on as many of its threads as the lease gives (the others stay asleep). llama.cpp's own
    // pool would be made anew for every token and would spin waiting for the next one; this one
    // sleeps between tokens, leaving the cores to whatever else runs.
    most = 1 + threadsThatCanStart(most - 1);
    request.poolThreads = most;
    auto poolParams = ggml_threadpool_params_default(most);
    poolParams.poll = 0;
    const auto threadsBefore = processThreads();
    ggml_threadpool* pool = ggml_threadpool_new(&poolParams);
    if (!pool) throw std::runtime_error("ggml could not start its threads");
    // ggml starts its workers in pool order, and the kernel numbers threads as they start.
    request.threads.workers = startedBetween(threadsBefore, processThreads());

    // Worked out and held before llama.cpp is asked: ggml ends the process when one of the many
    // small allocations it makes for a context fails, while this one fails cleanly. After the
    // pool, whose threads' stacks take their share of an address-space limit first.
    if (!platform::reserveHugePageHeap(kvCacheBytes(model, tokens * sequences) + attentionScoreBytes(model, tokens) +
                                       activationBytes(model) + kComputeBytes)) {
        ggml_threadpool_free(pool);
        throw std::runtime_error("no memory for a context");
    }

    request.llama = ContextPtr(llama_init_from_model(model, params), RequestContextDeleter{pool});
    if (!request.llama) {
        ggml_threadpool_free(pool);
        throw std::runtime_error("llama.cpp could not make a context");
    }
    llama_attach_threadpool(request.llama.get(), pool, pool);
    // A recurrent state is overwritten as a batch goes: neither a stopped batch nor a refused draft
    // could be taken back out of it.
    request.takesBackPositions = !llama_model_is_recurrent(model) && !llama_model_is_hybrid(model);
    return request;
}

namespace {

// The threads a decode of `tokens` runs on now: a test's next count, or as many as the request's
// share of its cores gives it, placed on them. `shortOfCores` says whether that is fewer than it
// could use.
int threadsForDecode(RequestContext& context, int tokens) {
    context.shortOfCores = false;
    if (!threadCountsForTesting.empty()) return threadCountsForTesting[nextCountForTesting++ % threadCountsForTesting.size()];
    // A process limit may have left the pool fewer threads than cores: no lease beyond them.
    const int cores = std::min(static_cast<int>(context.cores.cores.size()), context.poolThreads);
    const int wanted = threadsWorthUsing(context.weightBytes, tokens, cores);
    const int held = shareCores(context.cores, wanted);
    context.shortOfCores = held < wanted;
    return placeThreads(context.threads, context.cores, held);
}

}  // namespace

int decodeRows(RequestContext& context, const llama_batch& batch, bool steps) {
    const int threads = threadsForDecode(context, batch.n_tokens);
    llama_set_n_threads(context.llama.get(), threads, threads);
    watchDecode(context, nullptr);
    computeRowsAlike(steps);
    return llama_decode(context.llama.get(), batch);
}

int decodeShared(RequestContext& context, llama_token* tokens, int count, int outputs, bool steps) {
    if (outputs < 1 || outputs > std::min(count, kMostOutputs)) return -1;
    computeRowsAlike(steps);
    bool stopForTest = stopAfterNodesForTesting > 0 && context.takesBackPositions;
    for (;;) {
        const int threads = threadsForDecode(context, count);
        int batch = count;
        if (!threadCountsForTesting.empty() && sharingTokensForTesting > 0)
            batch = std::min(count, sharingCallTokens(sharingTokensForTesting));
        // Short of the cores it could use, a request decodes a long prompt in shorter batches and
        // looks for freed cores between them, instead of once the whole prompt is done. The
        // numbers do not depend on the split.
        if (context.shortOfCores) batch = std::min(count, context.sharingBatchTokens);
        // The tokens that give logits all ride in the last call, which starts a whole number of
        // steps in.
        if (batch < count && count - batch < outputs) batch = (count - outputs) / kSharingTokensStep * kSharingTokensStep;
        // A call of one token computes it with other kernels than a wider one does (matrix times
        // vector), which round otherwise: a split never leaves one alone, so that the numbers do not
        // depend on it.
        if (batch < count && (batch < 2 || count - batch < 2)) batch = count;
        llama_set_n_threads(context.llama.get(), threads, threads);
        auto call = llama_batch_get_one(tokens, batch);
        if (batch == count && outputs > 1) {
            context.outputs.assign(static_cast<std::size_t>(batch), 0);
            std::fill(context.outputs.end() - outputs, context.outputs.end(), 1);
            call.logits = context.outputs.data();
        }
        // Timed only when split: a token's decode pays for no clock.
        const auto begun = batch < count ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        bool (*stop)(void*) = nullptr;
        if (stopForTest) {
            stop = stopForTesting;
            nodesSeenForTesting = 0;
        } else if ((context.shortOfCores || (threads > 1 && batch > kMostOutputs)) && context.takesBackPositions &&
                   batch <= kBatchTokens) {  // a prompt's batch (a step is looked at between steps), taken back whole
            stop = stopForCoreChange;
        }
        watchDecode(context, stop);
        const int result = llama_decode(context.llama.get(), call);
        if (result == 2 && context.stopping) {  // stopped: again, on the cores now free
            stopsForTesting += stopForTest;
            stopForTest = false;
            continue;
        }
        // The next short batch sized by this one's speed; the split changes no number.
        if (batch < count) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
            const double fitting = batch * kSharingBatchSeconds / std::max(took.count(), 1e-6);
            context.sharingBatchTokens = sharingCallTokens(fitting);
        }
        if (result != 0 || batch == count) return result;
        tokens += batch;
        count -= batch;
    }
}

}  // namespace kestrive::platform::llama
