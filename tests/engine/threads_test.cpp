// How many threads a request decodes on, and why its reply does not depend on that number.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/engine/core_leases.h"
#include "platform/llama/engine/helper_threads.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/engine/threads.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

TEST(Threads, FollowTheModelsSizeAndTheBatchUpToTheCores) {
    constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
    const struct {
        const char* model;
        std::uint64_t bytes;
        int batch;
        int cores;
        int threads;
    } cases[] = {
        {"stories260K, a token", 1 * MiB, 1, 8, 1},
        {"stories260K, a prompt", 1 * MiB, 512, 8, 1},
        {"135M at Q8_0, a prompt", 138 * MiB, 512, 8, 8},
        {"0.5B at Q8_0, a prompt on four cores", 507 * MiB, 512, 4, 4},
        {"no core reported", 940 * MiB, 512, 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(threadsWorthUsing(c.bytes, c.batch, c.cores), c.threads) << c.model;
}

// Every logit after a prompt and a few decoded tokens, computed on `threads` threads. The prompt
// puts more than 512 positions in the cache: from there ggml's flash attention would split a
// decoded token's attention over the threads.
std::vector<float> logitsOnThreads(llama_model* model, const std::vector<int>& threads, int batch = kBatchTokens,
                                   int sharingTokens = 0) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::string text;
    for (int day = 1; text.size() < 2400; ++day)
        text += "On day " + std::to_string(day) + " the cat found a red ball in the garden. ";
    std::vector<llama_token> tokens(text.size() + 2);
    tokens.resize(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), true, false));
    EXPECT_GT(tokens.size(), 600u);

    useThreadCountsForTesting(threads, sharingTokens);
    auto context = makeRequestContext(model, static_cast<int>(tokens.size()) + 8);
    std::vector<float> logits;
    const auto keepLogits = [&] {
        const float* last = llama_get_logits_ith(context.llama.get(), -1);
        logits.insert(logits.end(), last, last + llama_vocab_n_tokens(vocab));
    };
    for (std::size_t start = 0; start < tokens.size(); start += batch) {
        const auto count = std::min<std::size_t>(batch, tokens.size() - start);
        EXPECT_EQ(decodeShared(context, tokens.data() + start, static_cast<int>(count)), 0);
    }
    keepLogits();
    for (llama_token token : {tokens[1], tokens[2], tokens[3]}) {
        EXPECT_EQ(decodeShared(context, &token, 1), 0);
        keepLogits();
    }
    useThreadCountsForTesting({});
    return logits;
}

// A reply is sampled from these numbers: equal to the last bit, the same request gets the same
// reply on any machine, whatever its cores, and whatever the leases give it from one decode to the
// next (the prompt's two batches and three tokens each on the count in turn).
TEST(Threads, LogitsDoNotDependOnTheThreadCountNorOnItsChanges) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    const auto alone = logitsOnThreads(model, {1});
    const std::vector<std::vector<int>> schedules = {{2}, {4}, {3}, {4, 1, 2, 3, 1}, {1, 4, 4, 2, 3}};
    for (const auto& schedule : schedules) {
        const auto shared = logitsOnThreads(model, schedule);
        ASSERT_EQ(shared.size(), alone.size());
        int differing = 0;
        for (std::size_t i = 0; i < alone.size(); ++i) differing += shared[i] != alone[i];
        EXPECT_EQ(differing, 0) << "of " << alone.size() << " logits on threads " << ::testing::PrintToString(schedule);
    }
}

int differingLogits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return -1;
    int differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    return differing;
}

// A request that shares its cores decodes its prompt in short batches, so that it can look for
// freed cores between them: the numbers must not depend on that either, for any of the weights.
TEST(Threads, LogitsDoNotDependOnHowThePromptIsSplit) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    for (const auto& path : floatAndQuantizedModels(stories)) {
        useModelFileForTesting(path);
        llama_model* model = modelFile().model;
        ASSERT_NE(model, nullptr) << path;
        const auto whole = logitsOnThreads(model, {2});
        // Whole fours: Q4_K's kernels take a call's tokens four at a time (see below).
        for (const int batch : {8, 64, 100}) EXPECT_EQ(differingLogits(logitsOnThreads(model, {2}, batch), whole), 0) << path << " in batches of " << batch;
    }
}

// Short of cores, a decode splits its tokens into calls of a length the machine's speed sets, which
// must change no number. Two faults it must not have: a token left alone in a call is computed with
// other kernels than among others (every logit differed, F32 and Q4_0), and Q4_K's repacked kernels
// take a call's tokens four at a time and the last few otherwise, so calls of lengths that are not
// whole fours move tokens between the two. Calls of 97 tokens leave one over a multiple of 8.
TEST(Threads, LogitsDoNotDependOnTheLengthOfTheCallsADecodeShortOfCoresMakes) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    for (const auto& path : floatAndQuantizedModels(stories)) {
        useModelFileForTesting(path);
        llama_model* model = modelFile().model;
        ASSERT_NE(model, nullptr) << path;
        for (const int calls : {kBatchTokens, 97}) {
            const auto whole = logitsOnThreads(model, {2}, calls);
            for (const int fitting : {5, 8, 13, 19, 64})
                EXPECT_EQ(differingLogits(logitsOnThreads(model, {2}, calls, fitting), whole), 0)
                    << path << ": calls of " << calls << " tokens, short of cores, about " << fitting << " at a time";
        }
    }
}

// A decode short of cores stops when cores come free and is done again on more threads: the
// stopped batch must leave nothing behind in the cache, for F32 and Q8_0 weights.
TEST(Threads, LogitsDoNotDependOnADecodeStoppedAndDoneAgain) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    for (const auto& path : floatAndQuantizedModels(stories)) {
        useModelFileForTesting(path);
        llama_model* model = modelFile().model;
        ASSERT_NE(model, nullptr) << path;
        const auto whole = logitsOnThreads(model, {2}, 64);
        for (const int nodes : {1, 25}) {
            stopDecodesEarlyForTesting(nodes);
            const auto stopped = logitsOnThreads(model, {1, 3}, 64);
            const int stops = stopDecodesEarlyForTesting(0);
            EXPECT_GT(stops, 8) << path << ": decodes stopped after " << nodes << " nodes";
            EXPECT_EQ(differingLogits(stopped, whole), 0) << path << ", stopped after " << nodes << " nodes";
        }
    }
}

long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Times the process's threads gave up their processor of their own accord while `threads` of them
// decoded `tokens` tokens, all on the one processor this thread is on (a pool's threads start with
// the affinity of the thread that makes them), in a pool that polls at `poll` between graphs.
long yieldsOnOneProcessor(llama_model* model, int threads, int tokens, int poll) {
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);

    auto params = llama_context_default_params();
    params.n_ctx = 64;
    params.n_threads = threads;
    params.n_threads_batch = threads;
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    auto poolParams = ggml_threadpool_params_default(threads);
    poolParams.poll = static_cast<uint32_t>(poll);
    ggml_threadpool* pool = ggml_threadpool_new(&poolParams);
    ContextPtr context(llama_init_from_model(model, params), RequestContextDeleter{pool});
    llama_attach_threadpool(context.get(), pool, pool);

    llama_token token = llama_vocab_bos(llama_model_get_vocab(model));
    const long start = voluntarySwitches();
    for (int position = 0; position < tokens; ++position)
        EXPECT_EQ(llama_decode(context.get(), llama_batch_get_one(&token, 1)), 0);
    const long yields = voluntarySwitches() - start;
    context.reset();

    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return yields;
}

// ggml's threads meet after every operation of a token, dozens of times per token. One that waits
// there by spinning holds the processor the other one needs for the rest of its time slice; ours
// spin at most 100 microseconds and then sleep, giving the processor up. So two threads on one
// processor yield it at about every meeting with our pool, and only between tokens with a pool
// that spins (any poll level above 0 keeps ggml's spinning wait). Counts of voluntary yields do not
// depend on how busy the machine is, where CPU times did.
TEST(Threads, WaitForEachOtherWithoutHoldingTheProcessor) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    // The spinning pool takes a time slice per meeting, so it decodes fewer tokens.
    const long sleeping = yieldsOnOneProcessor(model, 2, 8, 0);
    const long spinning = yieldsOnOneProcessor(model, 2, 2, 50);
    std::printf("voluntary yields per token: sleeping pool %.1f, spinning pool %.1f\n", sleeping / 8.0, spinning / 2.0);
    EXPECT_GT(sleeping, 10 * 8);
    EXPECT_LT(spinning, 4 * 2);
}

// The replies generated together draw on helper threads: every job exactly once, the run over only
// when all are, on no more threads than given, round after round of different sizes.
TEST(Threads, HelpersRunEveryJobOnceOnNoMoreThreadsThanGiven) {
    HelperThreads helpers;
    // Helpers beside this thread, where it may run.
    const auto beside = [](int threads) { return std::vector<pid_t>(static_cast<std::size_t>(threads - 1), gettid()); };
    struct Round {
        int jobs, threads;
    };
    for (const Round round : {Round{8, 4}, Round{3, 8}, Round{0, 4}, Round{1, 4}, Round{6, 1}, Round{8, 2}, Round{8, 4}}) {
        SCOPED_TRACE(std::to_string(round.jobs) + " jobs on " + std::to_string(round.threads) + " threads");
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(round.jobs));
        std::mutex mutex;
        std::set<std::thread::id> threads;
        helpers.run(round.jobs, beside(round.threads), [&](int i) {
            // Long enough that the helpers take jobs too.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++runs[static_cast<std::size_t>(i)];
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (int i = 0; i < round.jobs; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)], 1) << "job " << i;
        EXPECT_LE(static_cast<int>(threads.size()), std::max(1, std::min(round.jobs, round.threads)));
        if (round.threads == 1) EXPECT_TRUE(round.jobs == 0 || threads == std::set{std::this_thread::get_id()});
        if (round.jobs == 8 && round.threads == 4) EXPECT_GT(threads.size(), 1u) << "no helper took a job";
    }
    // Many short rounds, where a helper that wakes late meets the next round.
    std::atomic<int> total = 0;
    for (int round = 0; round < 2000; ++round) helpers.run(3, beside(3), [&](int) { ++total; });
    EXPECT_EQ(total, 6000);
}

}  // namespace
}  // namespace kestrive::engine_test
