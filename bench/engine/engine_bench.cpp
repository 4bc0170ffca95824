// Measures the llama.cpp backend on one model file: model load and context set-up, prefill and
// decode speed, the grammar's cost per token on its two paths, and the peak memory of one guided
// request. Not a test: it prints medians of several runs for a person to read.
//
//   engine-bench MODEL [RUNS]            (default 5 runs)
//   engine-bench --steps MODEL [ROUNDS]  one model step of 1, 2, 4 and 8 tokens (default 9 rounds), and
//                                        the one-row step against reading the weights' size of memory
//   engine-bench --batch-invariance MODEL  whether sequences decoded in one batch get their own logits
//   engine-bench --threads MODEL [RUNS]  prefill and decode speed at each thread count (default 3 runs)
//   engine-bench --prompt MODEL TOKENS... [--runs N]  a prompt of each length decoded as a request
//                                        decodes it (calls of at most a batch, its threads), into a
//                                        context of its own that has decoded one before (default 3 runs)
//
// Load, set-up and memory are measured in fresh child processes (the same program, with --startup
// or --request), as the product pays them once per process; speed and grammar cost in this one.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <llama.h>

#include "platform/backend.h"
#include "platform/generation_error.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/kernel_choice.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/prompt_layout.h"
#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/decoding/admitted_tokens.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/engine/threads.h"
#include "platform/llama/decoding/token_sampler.h"
#include "platform/llama/decoding/vocabulary_index.h"

namespace {

using namespace kestrive::platform;
using Clock = std::chrono::steady_clock;

constexpr int kPromptTokens = 512;
constexpr int kDecodeTokens = 128;
constexpr int kCap = 256;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void fail(const char* what) {
    std::fprintf(stderr, "engine-bench: %s\n", what);
    std::exit(1);
}

// A record shaped like the ones Kestrive asks for: texts, a number, a bounded list of records.
GenerationSchema benchSchema() {
    const GenerationSchema segment{"Segment",
                                   std::nullopt,
                                   {{"label", "What the segment was", ValueType::string(), {}},
                                    {"minutes", "How long it lasted", ValueType::integer(), {}}}};
    return {"DaySummary",
            std::nullopt,
            {{"title", "A short title for the day", ValueType::string(), {}},
             {"summary", "Two sentences about the day", ValueType::string(), {}},
             {"segments", "The day's main segments", ValueType::arrayOf(ValueType::object(segment)), {maximumCount(8)}}}};
}

constexpr const char* kValidRecord =
    R"({"title":"A focused morning","summary":"Most of the morning went to code review and a design document. )"
    R"(The afternoon was split between meetings and email.","segments":[{"label":"Code review","minutes":95},)"
    R"({"label":"Design document","minutes":70},{"label":"Meetings","minutes":120},{"label":"Email","minutes":35}]})";

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool addSpecial) {
    std::vector<llama_token> tokens(text.size() + 2);
    const int count = llama_tokenize(vocab, text.data(), static_cast<int>(text.size()), tokens.data(),
                                     static_cast<int>(tokens.size()), addSpecial, true);
    if (count < 0) fail("tokenize failed");
    tokens.resize(static_cast<std::size_t>(count));
    return tokens;
}

std::string wordsOfTokens(const llama_vocab* vocab, int count) {
    std::string text;
    while (static_cast<int>(tokenize(vocab, text, true).size()) < count) text += " window";
    return text;
}

void report(const char* what, double value, const char* unit) { std::printf("%-58s %10.3f %s\n", what, value, unit); }

long kilobytesOf(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

// Child: what a fresh process pays before its first token -- loading the model, then setting up a
// context (first touches of fresh memory are most of that cost, so it is only honest here).
// Prints: load ms, capped-context ms, whole-window-context ms.
void measureStartup(const std::filesystem::path& modelPath) {
    auto start = Clock::now();
    llama::useModelFileForTesting(modelPath);
    if (!backend::availability().isAvailable()) fail("the model is not available");
    const double load = millisecondsSince(start);
    llama_model* model = llama::modelFile().model;

    start = Clock::now();
    llama::makeRequestContext(model, kPromptTokens + kCap);
    const double capped = millisecondsSince(start);

    start = Clock::now();
    llama::makeRequestContext(model, llama::kContextWindow);
    std::printf("%f %f %f\n", load, capped, millisecondsSince(start));
}

// Child: one request as the product makes it -- a prompt of 400 tokens, the schema in the
// prompt, a cap of 256 -- then the process's peak RSS. Random weights rarely close the record, so
// the cap usually ends it. Prints: request ms, peak RSS MB, KV cache MB, prompt tokens.
void measureRequest(const std::filesystem::path& modelPath) {
    llama::useModelFileForTesting(modelPath);
    if (!backend::availability().isAvailable()) fail("the model is not available");
    llama_model* model = llama::modelFile().model;
    const std::string instructions = "Summarise the user's day as the record asks.";
    const auto prompt = wordsOfTokens(llama_model_get_vocab(model), 400);
    const auto session = backend::openSession({}, instructions);

    const auto start = Clock::now();
    try {
        backend::respondContent(session, prompt, benchSchema(), true, {std::nullopt, 0.1, kCap});
    } catch (const GenerationError&) {
    }
    const double request = millisecondsSince(start);
    const double peakMb = kilobytesOf("VmHWM:") / 1024.0;

    const auto text =
        llama::layoutPrompt(model, instructions, llama::promptWithSchema(prompt, renderSchema(benchSchema()))).text;
    const auto promptTokens = static_cast<long>(tokenize(llama_model_get_vocab(model), text, true).size());
    // llama.cpp rounds the context up to a multiple of 256; K and V are f16.
    const long contextTokens = (promptTokens + kCap + 255) / 256 * 256;
    const long kvBytes = contextTokens * llama_model_n_layer(model) * llama_model_n_head_kv(model) *
                         (llama_model_n_embd(model) / llama_model_n_head(model)) * 2 * 2;
    std::printf("%f %f %f %ld\n", request, peakMb, kvBytes / 1048576.0, promptTokens);
}

std::vector<double> runChild(const char* mode, const std::filesystem::path& modelPath) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::string command = "'";
    command.append(self.string()).append("' ").append(mode).append(" '").append(modelPath.string()).append("'");
    FILE* child = popen(command.c_str(), "r");
    if (!child) fail("cannot start a child process");
    std::vector<double> values;
    double value = 0;
    while (std::fscanf(child, "%lf", &value) == 1) values.push_back(value);
    if (pclose(child) != 0 || values.empty()) fail("a child process failed");
    return values;
}

void measure(const std::filesystem::path& modelPath, int runs) {
    std::vector<double> load, contextCapped, contextWindow, request, peak;
    std::vector<double> requestFacts;
    for (int run = 0; run < runs; ++run) {
        const auto startup = runChild("--startup", modelPath);
        load.push_back(startup.at(0));
        contextCapped.push_back(startup.at(1));
        contextWindow.push_back(startup.at(2));
        requestFacts = runChild("--request", modelPath);
        request.push_back(requestFacts.at(0));
        peak.push_back(requestFacts.at(1));
    }

    std::vector<double> prefill, decode, admitted, fallback;
    std::size_t recordTokens = 0;
    llama::useModelFileForTesting(modelPath);
    llama_model* model = llama::modelFile().model;
    if (!model) fail("the model did not load");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    for (int run = 0; run < runs; ++run) {
        auto owned = llama::makeRequestContext(model, kPromptTokens + kDecodeTokens);
        llama_context* context = owned.llama.get();
        auto prompt = tokenize(vocab, wordsOfTokens(vocab, kPromptTokens), true);
        // A word of two tokens can overshoot, and one batch holds no more than this.
        prompt.resize(kPromptTokens);
        auto start = Clock::now();
        if (llama::decodeShared(owned, prompt.data(), static_cast<int>(prompt.size())) != 0) fail("prefill failed");
        llama_synchronize(context);
        prefill.push_back(prompt.size() / (millisecondsSince(start) / 1000));

        llama::TokenSampler sampler(llama_vocab_n_tokens(vocab), 0.1f, 1);
        start = Clock::now();
        for (int i = 0; i < kDecodeTokens; ++i) {
            llama_token token = sampler.draw(llama_get_logits_ith(context, -1));
            if (llama::decodeShared(owned, &token, 1) != 0) fail("decode failed");
        }
        decode.push_back(kDecodeTokens / (millisecondsSince(start) / 1000));

        // The record decoder's two paths, fed a valid record's tokens one at a time: the drawn
        // token checked alone, and the whole vocabulary's admitted set.
        const llama::RecordSyntax syntax(benchSchema());
        const auto& index = llama::VocabularyIndex::of(vocab);
        llama::AdmittedTokens admittedTokens(syntax, index);
        llama::TokenSet set(index.size());
        auto state = syntax.start();
        const auto record = tokenize(vocab, kValidRecord, false);
        recordTokens = record.size();
        double admittedTotal = 0;
        double fallbackTotal = 0;
        for (const llama_token token : record) {
            start = Clock::now();
            if (!admittedTokens.admits(state, token)) fail("the record refused a token of the valid record");
            admittedTotal += millisecondsSince(start);

            start = Clock::now();
            admittedTokens.collect(state, set);
            fallbackTotal += millisecondsSince(start);

            for (const char c : index.piece(token)) syntax.step(state, static_cast<unsigned char>(c));
        }
        if (!llama::RecordSyntax::isComplete(state)) fail("the record did not close on the valid record");
        admitted.push_back(admittedTotal / record.size());
        fallback.push_back(fallbackTotal / record.size());
    }

    const double modelMb = std::filesystem::file_size(modelPath) / 1048576.0;
    const double kvMb = requestFacts.at(2);
    std::printf("median of %d runs; up to %d physical cores\n", runs, llama::physicalCoreCount());
    std::printf("fresh process:\n");
    report("  preflight + model load (mmap)", median(load), "ms");
    report("  context set-up, 512-token prompt + 256 cap (1024 tokens)", median(contextCapped), "ms");
    report("  context set-up, whole window (8192 tokens)", median(contextWindow), "ms");
    std::printf("speed:\n");
    report("  prefill, 512-token prompt", median(prefill), "tokens/s");
    report("  decode without grammar, 128 tokens", median(decode), "tokens/s");
    std::printf("grammar, per token of a %zu-token valid record:\n", recordTokens);
    report("  admitted path (the drawn token checked alone)", median(admitted), "ms/token");
    report("  fallback path (whole vocabulary checked)", median(fallback), "ms/token");
    std::printf("one guided request in a fresh process (%.0f prompt tokens, cap %d; random weights, so the cap ends it):\n",
                requestFacts.at(3), kCap);
    report("  request, load excluded", median(request), "ms");
    report("  peak RSS", median(peak), "MB");
    report("  budget: model file + KV cache + 64 MB", modelMb + kvMb + 64, "MB");
    std::printf("  (model file %.1f MB, KV cache %.1f MB)\n", modelMb, kvMb);
}

}  // namespace

// Prefill and decode speed at each thread count, on this process's cores: where adding threads
// stops paying, per model, is the rule threadsWorthUsing writes down.
void sweepThreads(const std::filesystem::path& modelPath, int runs) {
    llama::useModelFileForTesting(modelPath);
    llama_model* model = llama::modelFile().model;
    if (!model) fail("the model did not load");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    auto prompt = tokenize(vocab, wordsOfTokens(vocab, kPromptTokens), true);
    prompt.resize(kPromptTokens);
    std::printf("%s, %.1f MiB of weights; tokens/s, median of %d runs\n", modelPath.filename().c_str(),
                llama_model_size(model) / 1048576.0, runs);
    std::printf("threads  prefill(512)  decode(64)\n");
    for (int threads = 1; threads <= llama::physicalCoreCount(); ++threads) {
        llama::useThreadCountsForTesting({threads});
        std::vector<double> prefill, decode;
        for (int run = 0; run < runs; ++run) {
            auto owned = llama::makeRequestContext(model, kPromptTokens + 64);
            auto start = Clock::now();
            if (llama::decodeShared(owned, prompt.data(), kPromptTokens) != 0) fail("prefill failed");
            llama_synchronize(owned.llama.get());
            prefill.push_back(kPromptTokens / (millisecondsSince(start) / 1000));
            llama_token token = prompt[1];
            start = Clock::now();
            for (int i = 0; i < 64; ++i)
                if (llama::decodeShared(owned, &token, 1) != 0) fail("decode failed");
            llama_synchronize(owned.llama.get());
            decode.push_back(64 / (millisecondsSince(start) / 1000));
        }
        std::printf("%7d  %12.1f  %10.1f\n", threads, median(prefill), median(decode));
    }
    llama::useThreadCountsForTesting({});
}

// How long `threads` threads take to read `bytes` of memory once, a plain loop summing words (the
// median of 5 reads): what a one-row step, which reads every weight once, cannot beat.
double readMilliseconds(std::size_t bytes, int threads) {
    std::vector<std::uint64_t> memory(bytes / sizeof(std::uint64_t), 1);
    std::vector<double> times;
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = Clock::now();
        std::vector<std::thread> readers;
        const std::size_t share = memory.size() / static_cast<std::size_t>(threads);
        for (int t = 0; t < threads; ++t)
            readers.emplace_back([&, t] {
                std::uint64_t sum = 0;
                const std::uint64_t* from = memory.data() + share * static_cast<std::size_t>(t);
                for (std::size_t i = 0; i < share; ++i) sum += from[i];
                sums[static_cast<std::size_t>(t)] = sum;
            });
        for (auto& reader : readers) reader.join();
        times.push_back(millisecondsSince(start));
    }
    std::uint64_t total = 0;
    for (const auto sum : sums) total += sum;
    if (total != memory.size() / static_cast<std::size_t>(threads) * static_cast<std::size_t>(threads)) fail("read loop");
    return median(times);
}

// What one model step costs by its width: a sampled token alone, or with 1, 3 or 7 drafted
// tokens, every one giving logits, at a short reply's depth and deep in the window. The widths
// take turns within each round, so that the machine's drift falls on all of them alike; the
// refused tokens leave the cache after each step, as they do in a request.
void measureSteps(const std::filesystem::path& modelPath, int rounds) {
    llama::useModelFileForTesting(modelPath);
    llama_model* model = llama::modelFile().model;
    if (!model) fail("the model did not load");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto words = tokenize(vocab, wordsOfTokens(vocab, kPromptTokens), true);
    constexpr int kWidths[] = {1, 2, 4, 8};
    constexpr int kStepsPerRound = 16;
    std::printf("%s, %.1f MiB of weights; ms per step, median of %d rounds of %d steps\n",
                modelPath.filename().c_str(), llama_model_size(model) / 1048576.0, rounds, kStepsPerRound);
    std::printf("depth   width 1   width 2   width 4   width 8   (width n / width 1)\n");
    double oneRow = 0;
    int threads = 1;
    for (const int depth : {512, 4096}) {
        auto owned = llama::makeRequestContext(model, depth + 16);
        for (int at = 0; at < depth; at += llama::kBatchTokens) {
            std::vector<llama_token> batch;
            for (int i = 0; i < std::min(llama::kBatchTokens, depth - at); ++i)
                batch.push_back(words[static_cast<std::size_t>(at + i) % words.size()]);
            if (llama::decodeShared(owned, batch.data(), static_cast<int>(batch.size())) != 0) fail("prefill failed");
        }
        std::vector<double> times[4];
        // The first row's logits at each width: a step whose rows do not depend on one another
        // gives that row the same bits whatever follows it.
        std::vector<float> firstRow[4];
        const int vocabSize = llama_vocab_n_tokens(vocab);
        for (int round = 0; round < rounds; ++round) {
            for (int w = 0; w < 4; ++w) {
                std::vector<llama_token> step(words.begin(), words.begin() + kWidths[w]);
                const auto start = Clock::now();
                for (int i = 0; i < kStepsPerRound; ++i) {
                    if (llama::decodeShared(owned, step.data(), kWidths[w], kWidths[w], true) != 0) fail("decode failed");
                    const float* first = llama_get_logits_ith(owned.llama.get(), -kWidths[w]);
                    if (round == 0 && i == 0) firstRow[w].assign(first, first + vocabSize);
                    llama_memory_seq_rm(llama_get_memory(owned.llama.get()), 0, depth, -1);
                }
                times[w].push_back(millisecondsSince(start) / kStepsPerRound);
            }
        }
        const double one = median(times[0]);
        std::string same;
        for (int w = 1; w < 4; ++w)
            same += std::memcmp(firstRow[w].data(), firstRow[0].data(), firstRow[0].size() * sizeof(float)) == 0
                        ? " same" : " differs";
        std::printf("%5d  %8.3f  %8.3f  %8.3f  %8.3f   (1, %.2f, %.2f, %.2f)   first row's logits at width 2, 4, 8:%s\n",
                    depth, one, median(times[1]), median(times[2]), median(times[3]), median(times[1]) / one,
                    median(times[2]) / one, median(times[3]) / one, same.c_str());
        if (depth == 512) oneRow = one;
        threads = owned.poolThreads;
    }
    const double read = readMilliseconds(llama_model_size(model), threads);
    std::printf("reading the weights' %.1f MiB once on %d threads takes %.3f ms: a one-row step 512 deep "
                "reaches %.2f of that limit\n",
                llama_model_size(model) / 1048576.0, threads, read, read / oneRow);
}

// Whether a sequence's next-token logits depend on the other sequences decoded beside it, the way
// a service that batches requests would decode them: four prompts, each decoded in a batch of its
// own, then one step of one token for each, alone and all four in one batch; with each sequence in
// a cache stream of its own (llama.cpp's kv_unified off) and in one shared cache. Also against a
// context of one sequence, as a request decodes today.
void measureBatchInvariance(const std::filesystem::path& modelPath) {
    llama::useModelFileForTesting(modelPath);
    llama_model* model = llama::modelFile().model;
    if (!model) fail("the model did not load");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const int vocabSize = llama_vocab_n_tokens(vocab);
    const auto words = tokenize(vocab, wordsOfTokens(vocab, 600), true);
    constexpr int kSequences = 4;
    const int lengths[kSequences] = {97, 130, 64, 211};
    const auto promptOf = [&](int s) {
        return std::vector<llama_token>(words.begin() + 7 * s, words.begin() + 7 * s + lengths[s]);
    };
    const auto nextOf = [&](int s) { return words[static_cast<std::size_t>(300 + s)]; };
    const auto contextWith = [&](int sequences, bool unified) {
        auto params = llama_context_default_params();
        params.n_ctx = 512 * static_cast<std::uint32_t>(sequences);
        params.n_batch = 512;
        params.n_ubatch = 512;
        params.n_seq_max = static_cast<std::uint32_t>(sequences);
        params.kv_unified = unified;
        params.n_threads = params.n_threads_batch = 4;
        params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
        params.no_perf = true;
        llama_context* context = llama_init_from_model(model, params);
        if (!context) fail("no context");
        return context;
    };
    const auto decode = [&](llama_context* context, const std::vector<std::pair<int, std::vector<llama_token>>>& rows,
                            const std::vector<int>& positions) {
        int count = 0;
        for (const auto& row : rows) count += static_cast<int>(row.second.size());
        llama_batch batch = llama_batch_init(count, 0, 1);
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t i = 0; i < rows[r].second.size(); ++i) {
                const int at = batch.n_tokens++;
                batch.token[at] = rows[r].second[i];
                batch.pos[at] = positions[r] + static_cast<int>(i);
                batch.n_seq_id[at] = 1;
                batch.seq_id[at][0] = rows[r].first;
                batch.logits[at] = i + 1 == rows[r].second.size();
            }
        // A token per sequence is a step, computed as the product computes steps.
        llama::computeRowsAlike(count == static_cast<int>(rows.size()));
        if (llama_decode(context, batch) != 0) fail("decode failed");
        llama_batch_free(batch);
    };
    const auto logitsRow = [&](llama_context* context, int i) {
        const float* row = llama_get_logits_ith(context, i);
        return std::vector<float>(row, row + vocabSize);
    };
    // Today: one sequence per context.
    std::vector<std::vector<float>> today;
    for (int s = 0; s < kSequences; ++s) {
        llama_context* context = contextWith(1, true);
        decode(context, {{0, promptOf(s)}}, {0});
        decode(context, {{0, {nextOf(s)}}}, {lengths[s]});
        today.push_back(logitsRow(context, -1));
        llama_free(context);
    }
    for (const bool unified : {false, true}) {
        llama_context* context = contextWith(kSequences, unified);
        for (int s = 0; s < kSequences; ++s) decode(context, {{s, promptOf(s)}}, {0});
        int sameAlone = 0, sameBatched = 0;
        for (int s = 0; s < kSequences; ++s) {
            decode(context, {{s, {nextOf(s)}}}, {lengths[s]});
            sameAlone += logitsRow(context, -1) == today[static_cast<std::size_t>(s)];
            llama_memory_seq_rm(llama_get_memory(context), s, lengths[s], -1);
        }
        std::vector<std::pair<int, std::vector<llama_token>>> rows;
        std::vector<int> positions;
        for (int s = 0; s < kSequences; ++s) {
            rows.push_back({s, {nextOf(s)}});
            positions.push_back(lengths[s]);
        }
        decode(context, rows, positions);
        for (int s = 0; s < kSequences; ++s) sameBatched += logitsRow(context, s) == today[static_cast<std::size_t>(s)];
        // What the batch saves: the four steps one after another against the four in one batch.
        const auto dropSteps = [&] {
            for (int s = 0; s < kSequences; ++s) llama_memory_seq_rm(llama_get_memory(context), s, lengths[s], -1);
        };
        constexpr int kRounds = 16;
        dropSteps();
        auto start = Clock::now();
        for (int round = 0; round < kRounds; ++round) {
            for (int s = 0; s < kSequences; ++s) decode(context, {{s, {nextOf(s)}}}, {lengths[s]});
            dropSteps();
        }
        const double apart = millisecondsSince(start) / kRounds;
        start = Clock::now();
        for (int round = 0; round < kRounds; ++round) {
            decode(context, rows, positions);
            dropSteps();
        }
        const double together = millisecondsSince(start) / kRounds;
        std::printf("%s, %s cache: of %d sequences' next-token logits, %d alone and %d in one batch of %d equal one "
                    "sequence's own context, to the bit; their steps %.2f ms one after another, %.2f ms in one batch "
                    "(%.2f)\n",
                    modelPath.filename().c_str(), unified ? "one shared" : "a stream per sequence's", kSequences,
                    sameAlone, sameBatched, kSequences, apart, together, together / apart);
        llama_free(context);
    }
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A prompt as the product decodes it: calls of at most a batch, on the threads the request's
// cores give it, in a context warmed by a prompt before it (the weights' pages mapped, the
// compute buffers made), as in a service or in llama-bench after its warm-up.
void measurePrompts(const std::filesystem::path& modelPath, const std::vector<int>& lengths, int runs) {
    llama::useModelFileForTesting(modelPath);
    llama_model* model = llama::modelFile().model;
    if (!model) fail("the model did not load");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::printf("%s, %.1f MiB of weights; prompt tokens/s, median of %d runs\n", modelPath.filename().c_str(),
                llama_model_size(model) / 1048576.0, runs);
    for (const int length : lengths) {
        auto prompt = tokenize(vocab, wordsOfTokens(vocab, length + 16), true);
        prompt.resize(static_cast<std::size_t>(length));
        std::vector<double> speed, busy;
        for (int run = 0; run <= runs; ++run) {
            auto owned = llama::makeRequestContext(model, length + 8);
            const double cpuBefore = cpuSeconds();
            const auto start = Clock::now();
            for (int from = 0, batch = 0; from < length; from += batch) {
                batch = llama::promptCallTokens(length - from, llama::kBatchTokens);
                if (llama::decodeShared(owned, prompt.data() + from, batch) != 0) fail("prompt decoding failed");
            }
            llama_synchronize(owned.llama.get());
            const double seconds = millisecondsSince(start) / 1000;
            if (run > 0) {  // the first warms
                speed.push_back(length / seconds);
                busy.push_back((cpuSeconds() - cpuBefore) / seconds);
            }
        }
        std::printf("  pp%-6d %10.1f   (its threads busy %.2f CPUs of the time)\n", length, median(speed), median(busy));
    }
}

int main(int argc, char** argv) {
    // Built with the product's kernels, which stop at the first instruction a CPU lacks.
    const auto kernels = kestrive::platform::llama::linkedKernels();
    if (!kestrive::platform::llama::featuresThisCpuLacks(kernels.needs).empty()) {
        std::fprintf(stderr, "engine-bench: this CPU cannot run the %.*s kernels it was built with\n",
                     static_cast<int>(kernels.name.size()), kernels.name.data());
        return 1;
    }
    std::printf("kernels: %.*s\n", static_cast<int>(kernels.name.size()), kernels.name.data());
    if (argc >= 3 && std::string(argv[1]) == "--steps") {
        kestrive::platform::llama::quietEngine();
        measureSteps(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 9);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--batch-invariance") {
        kestrive::platform::llama::quietEngine();
        measureBatchInvariance(argv[2]);
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "--threads") {
        kestrive::platform::llama::quietEngine();
        sweepThreads(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
        return 0;
    }
    if (argc >= 4 && std::string(argv[1]) == "--prompt") {
        kestrive::platform::llama::quietEngine();
        std::vector<int> lengths;
        int runs = 3;
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
            else lengths.push_back(std::max(8, std::atoi(argv[i])));
        }
        measurePrompts(argv[2], lengths, runs);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--startup") {
        measureStartup(argv[2]);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--request") {
        measureRequest(argv[2]);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: engine-bench MODEL [RUNS]\n");
        return 2;
    }
    llama::quietEngine();
    std::printf("%s\n", llama_print_system_info());
    measure(argv[1], argc == 3 ? std::max(1, std::atoi(argv[2])) : 5);
    return 0;
}
