// How many threads a request decodes on, and why its reply does not depend on that number.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/engine/threads.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

TEST(Threads, FollowTheModelsSizeUpToTheCores) {
    constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
    const struct {
        const char* model;
        std::uint64_t bytes;
        int cores;
        int threads;
    } cases[] = {
        {"stories260K", 1 * MiB, 8, 1},
        {"135M at Q8_0", 138 * MiB, 8, 1},
        {"just under two threads' share", 256 * MiB - 1, 8, 1},
        {"360M at Q8_0", 369 * MiB, 8, 2},
        {"1.5B at Q4_K_M", 940 * MiB, 8, 4},
        {"1.5B at Q4_K_M on two cores", 940 * MiB, 2, 2},
        {"7B at Q4_K_M", 4200 * MiB, 8, 8},
        {"no core reported", 940 * MiB, 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(threadsForModel(c.bytes, c.cores), c.threads) << c.model;
}

// Every logit after a prompt and a few decoded tokens, computed on `threads` threads. The prompt
// puts more than 512 positions in the cache: from there ggml's flash attention would split a
// decoded token's attention over the threads.
std::vector<float> logitsOnThreads(llama_model* model, int threads) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::string text;
    for (int day = 1; text.size() < 2400; ++day)
        text += "On day " + std::to_string(day) + " the cat found a red ball in the garden. ";
    std::vector<llama_token> tokens(text.size() + 2);
    tokens.resize(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), true, false));
    EXPECT_GT(tokens.size(), 600u);

    useThreadCountForTesting(threads);
    const auto context = makeRequestContext(model, static_cast<int>(tokens.size()) + 8);
    useThreadCountForTesting(0);
    std::vector<float> logits;
    const auto keepLogits = [&] {
        const float* last = llama_get_logits_ith(context.get(), -1);
        logits.insert(logits.end(), last, last + llama_vocab_n_tokens(vocab));
    };
    for (std::size_t start = 0; start < tokens.size(); start += kBatchTokens) {
        const auto count = std::min<std::size_t>(kBatchTokens, tokens.size() - start);
        EXPECT_EQ(llama_decode(context.get(), llama_batch_get_one(tokens.data() + start, static_cast<int32_t>(count))), 0);
    }
    keepLogits();
    for (llama_token token : {tokens[1], tokens[2], tokens[3]}) {
        EXPECT_EQ(llama_decode(context.get(), llama_batch_get_one(&token, 1)), 0);
        keepLogits();
    }
    return logits;
}

// A reply is sampled from these numbers: equal to the last bit, the same request gets the same
// reply on any machine, whatever its cores.
TEST(Threads, LogitsDoNotDependOnTheThreadCount) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    const auto alone = logitsOnThreads(model, 1);
    for (const int threads : {2}) {
        const auto shared = logitsOnThreads(model, threads);
        ASSERT_EQ(shared.size(), alone.size());
        int differing = 0;
        for (std::size_t i = 0; i < alone.size(); ++i) differing += shared[i] != alone[i];
        EXPECT_EQ(differing, 0) << "of " << alone.size() << " logits on " << threads << " threads";
    }
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time the whole process spends decoding a few tokens on `threads` threads that all share the
// one processor this thread is on, as on a machine whose other cores are busy. A pool's threads
// start with the affinity of the thread that makes them.
double cpuSecondsOnOneProcessor(llama_model* model, int threads) {
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);

    useThreadCountForTesting(threads);
    const auto context = makeRequestContext(model, 64);
    useThreadCountForTesting(0);
    llama_token token = llama_vocab_bos(llama_model_get_vocab(model));
    const double start = processCpuSeconds();
    for (int position = 0; position < 16; ++position)
        EXPECT_EQ(llama_decode(context.get(), llama_batch_get_one(&token, 1)), 0);
    const double spent = processCpuSeconds() - start;

    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return spent;
}

// ggml's threads meet after every operation of a token. One that waits there by spinning holds
// the processor the other one needs for the rest of its time slice, a millisecond or more per
// operation; one that spins at most 100 microseconds before it sleeps costs no more than that.
// Here two threads on one processor took about 20 times one thread's CPU time with the sleeping
// wait and 800 times with the spinning one; the bound sits between, on CPU time, which other
// work on the machine does not add to.
TEST(Threads, WaitForEachOtherWithoutHoldingTheProcessor) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    cpuSecondsOnOneProcessor(model, 1);  // pages the weights in
    const double alone = cpuSecondsOnOneProcessor(model, 1);
    const double shared = cpuSecondsOnOneProcessor(model, 2);
    EXPECT_LT(shared, 100 * alone) << "one thread: " << alone << " s; two on one processor: " << shared << " s";
}

}  // namespace
}  // namespace kestrive::engine_test
