// Replays a plausible reply of each record task through the record decoder, as if the model had
// sampled it, and measures what guided decoding costs on one vocabulary:
//   - what start-up pays once: the prompt bound at model load, the index's pieces after it;
//   - the vocabulary index build (pieces, trie, string tables);
//   - the whole-vocabulary admitted set per token of the replies, in a string's body and elsewhere,
//     and the drawn token's check alone;
//   - decode calls after the prompt's for each reply, with forced text batched (the record's
//     opening rides with the prompt) and one token at a time; with a model
//     whose weights are loaded (not a vocabulary file), the decode time of both as well.
// Not a test: it prints medians of several runs for a person to read. Index and admitted-set
// figures are CPU time of this thread; decode figures are CPU time of the process, which is
// the engine's single thread when the bench is pinned to one CPU (taskset -c N).
//
//   decoder-bench [--decode] FILE [RUNS]   (default 5 runs)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <llama.h>

#include "platform/llama/decoding/admitted_tokens.h"
#include "platform/llama/prompt_bound.h"
#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/decoding/record_decoder.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "records/segmentation.h"
#include "tasks/arbitrate.h"
#include "tasks/day_summary.h"
#include "tasks/name_window.h"

namespace {

using namespace kestrive::platform;
// This thread's CPU time: on a machine busy with other work, what the single-threaded parts cost
// is their CPU time; wall time would add whatever ran in between.
double cpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void fail(const char* what) {
    std::fprintf(stderr, "decoder-bench: %s\n", what);
    std::exit(1);
}

struct Replay {
    const char* task;
    GenerationSchema schema;
    std::string reply;
};

std::vector<Replay> replays() {
    return {
        {"segment", kestrive::schemaOf<kestrive::GenSegmentation>(),
         R"({"tasks":[)"
         R"({"startTime":"0:00:00","endTime":"0:18:40","name":"Review login crash fix","description":"Read through the pull request that fixes the crash on login when the keychain is locked. Left comments on the retry logic and asked for a unit test. Approved after the second revision.","category":"Code Review","appsUsed":["Safari","Xcode"],"confidence":"high"},)"
         R"({"startTime":"0:18:40","endTime":"0:42:10","name":"Write onboarding design doc","description":"Drafted the design document for the new onboarding flow. Described the three screens, the permission prompts and the analytics events. Added open questions for the design team.","category":"Writing","appsUsed":["Notion"],"confidence":"high"},)"
         R"({"startTime":"0:42:10","endTime":"1:05:00","name":"Team standup and planning","description":"Joined the daily standup and the sprint planning that followed. Estimated four tickets and took the settings migration. Discussed the release date.","category":"Meetings","appsUsed":["Zoom","Slack"],"confidence":"medium"},)"
         R"({"startTime":"1:05:00","endTime":"1:37:25","name":"Migrate settings storage","description":"Started moving the settings from user defaults to the new store. Wrote the migration and its tests. Two tests still fail on the simulator.","category":"Coding","appsUsed":["Xcode","Terminal"],"confidence":"high"},)"
         R"({"startTime":"1:37:25","endTime":"1:50:00","name":"Answer support email","description":"Replied to three customer emails about sync delays. Filed one bug with logs attached.","category":"Communication","appsUsed":["Mail"],"confidence":"low"}],)"
         R"("summary":{"overview":"A mixed session of review, writing and coding. The login crash fix was reviewed and approved, and the onboarding design document was drafted. After planning, the settings migration was started and most of its tests pass. Support email took the last quarter hour.","primaryFocus":"Coding","keyAccomplishments":["Approved the login crash fix","Drafted the onboarding design doc","Wrote the settings migration"]},)"
         R"("tags":["ios","code-review","design","planning"]})"},
        {"arbitrate", kestrive::schemaOf<kestrive::GenMerges>(), R"({"merges":[[0,1],[3,4,5],[8,9]]})"},
        {"name-window", kestrive::schemaOf<kestrive::GenWindowName>(),
         R"({"name":"Fix reply writer escaping","category":"Coding"})"},
        {"day-summary", kestrive::schemaOf<kestrive::GenDaySummary>(),
         R"({"overview":"Fixed the login crash, drafted the onboarding design document and started the settings migration.","tags":["ios","code-review","design","planning","support"]})"},
    };
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> tokens(text.size() + 2);
    const int count = llama_tokenize(vocab, text.data(), static_cast<int>(text.size()), tokens.data(),
                                     static_cast<int>(tokens.size()), false, false);
    if (count < 0) fail("tokenize failed");
    tokens.resize(static_cast<std::size_t>(count));
    return tokens;
}

// The reply's tokens as the model samples them: at each point, what the tokenizer makes of the
// rest, so that forced text in between is skipped as the decoder appends it.
struct Walk {
    std::vector<llama_token> opening;                // forced before anything is sampled: rides with the prompt
    std::vector<std::vector<llama_token>> batches;  // every decode call after the prompt's
    int oneAtATime = 0;                              // decode calls after the prompt's with no forced text
};

Walk walk(const llama_vocab* vocab, const llama::VocabularyIndex& index, const Replay& replay) {
    const llama::RecordSyntax syntax(replay.schema);
    llama::RecordDecoder decoder(syntax, index, vocab);
    Walk result;
    std::string text;
    std::vector<llama_token> batch;
    decoder.begin(text, result.opening);
    while (!decoder.isComplete()) {
        if (!batch.empty()) result.batches.push_back(batch);
        if (replay.reply.compare(0, text.size(), text) != 0) fail("the decoder forced text the reply does not hold");
        const llama_token sampled = tokenize(vocab, replay.reply.substr(text.size())).front();
        if (!decoder.admits(sampled)) fail("the decoder refused a token of the reply");
        decoder.accept(sampled, text, batch);
    }
    // The last batch closes the record and is never decoded.
    result.oneAtATime = static_cast<int>(tokenize(vocab, replay.reply).size()) - 1;
    return result;
}

// The process's CPU time: pinned to one CPU, the engine runs one thread, and what a decode costs
// is then its CPU time whatever else the machine runs; wall time on a busy machine swung by more
// than the difference measured.
double processCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The model decodes a short prompt, `opening` with it, then the given calls; milliseconds of CPU
// for all.
double decodeTime(llama_model* model, const std::vector<llama_token>& opening,
                  const std::vector<std::vector<llama_token>>& calls) {
    auto context = llama::makeRequestContext(model, 1024);
    std::vector<llama_token> prompt(32, llama_vocab_bos(llama_model_get_vocab(model)) >= 0
                                            ? llama_vocab_bos(llama_model_get_vocab(model)) : 1);
    prompt.insert(prompt.end(), opening.begin(), opening.end());
    const auto start = processCpuMilliseconds();
    if (llama::decodeShared(context, prompt.data(), static_cast<int>(prompt.size())) != 0) fail("prompt decode failed");
    for (auto call : calls) {
        if (llama::decodeShared(context, call.data(), static_cast<int>(call.size())) != 0) fail("decode failed");
        llama_get_logits_ith(context.llama.get(), -1);
    }
    llama_synchronize(context.llama.get());
    return processCpuMilliseconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    bool timeDecoding = false;
    int argument = 1;
    if (argument < argc && std::strcmp(argv[argument], "--decode") == 0) {
        timeDecoding = true;
        ++argument;
    }
    if (argument >= argc) fail("usage: decoder-bench [--decode] FILE [RUNS]");
    const char* path = argv[argument];
    const int runs = argument + 1 < argc ? std::max(1, std::atoi(argv[argument + 1])) : 5;

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    llama::quietEngine();
    llama_backend_init();
    auto params = llama_model_default_params();
    params.vocab_only = !timeDecoding;
    llama_model* model = llama_model_load_from_file(path, params);
    if (!model) fail("cannot load the file");
    const llama_vocab* vocab = llama_model_get_vocab(model);

    // What a process pays at start-up, once: the bound on the prompt's length at model load,
    // then the index's pieces for the first request.
    const auto loaded = cpuMilliseconds();
    llama::longestFittingPromptBytes(vocab);
    const double bound = cpuMilliseconds() - loaded;
    const auto bounded = cpuMilliseconds();
    llama::VocabularyIndex::of(vocab);
    const double firstPieces = cpuMilliseconds() - bounded;

    std::vector<double> pieces;
    std::vector<double> strings;
    std::vector<double> tables;
    for (int run = 0; run < runs; ++run) {
        auto start = cpuMilliseconds();
        const llama::VocabularyIndex fresh(vocab);
        pieces.push_back(cpuMilliseconds() - start);
        start = cpuMilliseconds();
        fresh.stringTables();
        strings.push_back(cpuMilliseconds() - start);
        start = cpuMilliseconds();
        fresh.pieces();
        tables.push_back(cpuMilliseconds() - start);
    }
    const auto& index = llama::VocabularyIndex::of(vocab);
    std::printf("%s: %d tokens, median of %d runs\n", path, index.size(), runs);
    // The pieces are read for every request; each table only on the first draw its kind of state refuses.
    std::printf("  vocabulary index: pieces %.2f ms; string tables %.2f ms; trie %.2f ms; all %.2f ms\n",
                median(pieces), median(strings), median(tables), median(pieces) + median(strings) + median(tables));
    // The first build's tables land on fresh pages, as they do in a process that builds them once.
    std::printf("  vocabulary index, first run: pieces %.2f ms; string tables %.2f ms; trie %.2f ms; all %.2f ms\n",
                pieces[0], strings[0], tables[0], pieces[0] + strings[0] + tables[0]);

    std::printf("  start-up (first run): prompt bound %.2f ms, then the index's pieces %.2f ms; both %.2f ms\n", bound,
                firstPieces, bound + firstPieces);
    std::printf("  %-12s %8s %8s %8s %10s %10s %10s %8s\n", "task", "tokens", "calls", "fewer", "set body", "set other",
                "check", "decoded");
    for (const auto& replay : replays()) {
        const auto replayed = walk(vocab, index, replay);
        const int calls = static_cast<int>(replayed.batches.size());
        std::size_t batchedTokens = replayed.opening.size();
        for (const auto& batch : replayed.batches) batchedTokens += batch.size();

        // Admitted sets at every state the reply passes through between tokens.
        const llama::RecordSyntax syntax(replay.schema);
        llama::AdmittedTokens admitted(syntax, index);
        llama::TokenSet set(index.size());
        std::vector<double> body;
        std::vector<double> other;
        std::vector<double> check;
        for (int run = 0; run < runs; ++run) {
            double bodyTotal = 0, otherTotal = 0, checkTotal = 0;
            int bodyCount = 0, otherCount = 0, checkCount = 0;
            auto state = syntax.start();
            for (const llama_token token : tokenize(vocab, replay.reply)) {
                auto start = cpuMilliseconds();
                admitted.collect(state, set);
                const double spent = cpuMilliseconds() - start;
                if (llama::RecordSyntax::isPlainStringBody(state)) {
                    bodyTotal += spent;
                    ++bodyCount;
                } else {
                    otherTotal += spent;
                    ++otherCount;
                }
                start = cpuMilliseconds();
                const bool admits = admitted.admits(state, token);
                checkTotal += cpuMilliseconds() - start;
                ++checkCount;
                if (!admits) fail("the record refused a token of its reply");
                for (const char c : index.piece(token)) syntax.step(state, static_cast<unsigned char>(c));
            }
            body.push_back(bodyCount ? bodyTotal / bodyCount : 0);
            other.push_back(otherCount ? otherTotal / otherCount : 0);
            check.push_back(checkTotal / checkCount);
        }
        std::printf("  %-12s %8d %8d %7.0f%% %7.4f ms %7.4f ms %7.4f ms %8zu\n", replay.task, replayed.oneAtATime, calls,
                    100.0 * (replayed.oneAtATime - calls) / replayed.oneAtATime, median(body), median(other),
                    median(check), batchedTokens);

        if (timeDecoding) {
            std::vector<std::vector<llama_token>> single;
            const auto tokens = tokenize(vocab, replay.reply);
            for (std::size_t i = 0; i + 1 < tokens.size(); ++i) single.push_back({tokens[i]});
            std::vector<double> batched;
            std::vector<double> alone;
            for (int run = 0; run < runs; ++run) {
                // Alternated, so that neither mode gets the quieter stretch of a busy machine.
                if (run % 2 == 0) {
                    batched.push_back(decodeTime(model, replayed.opening, replayed.batches));
                    alone.push_back(decodeTime(model, {}, single));
                } else {
                    alone.push_back(decodeTime(model, {}, single));
                    batched.push_back(decodeTime(model, replayed.opening, replayed.batches));
                }
            }
            std::printf("  %-12s decode: forced text batched %.1f ms, one token at a time %.1f ms (%.2fx)\n", "",
                        median(batched), median(alone), median(alone) / median(batched));
        }
    }
    llama_model_free(model);
    return 0;
}
