// Replays a plausible reply of every task, one that copies names, titles, times and apps from its
// request as a model does, through the whole program (entry, task, prompt, record decoder, the
// engine's steps) as if the model had sampled it, and counts the model steps after the prompt's:
//   - one token per step (what a reply of that many tokens would take unguided),
//   - with the record's forced text alone (drafts off),
//   - with forced text and drafts as the program decodes them (the request's own odds),
//   - with forced text and every draft found decoded.
// The model's logits are replaced, position by position, by ones that give the reply's next token
// (what the tokenizer makes of the rest of the reply) all the probability, so any model file
// with the vocabulary wanted will do; its weights only cost time, and that time is the second
// table: each request's time after its prompt, less the time spent making the logits, the three
// ways in turn for ROUNDS rounds (median). Not a test: it prints tables for a
// person to read.
//
//   replay-bench [--rule LONGEST,SHORTEST,MOST] [--rounds N] MODEL [EXAMPLES_DIR]
// (default: the product's rule, 3 rounds, and the project's examples/); --rule sets the lookup's
// DraftRule; --rounds 0 counts steps only.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <llama.h>

#include "in_process.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/kernel_choice.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"

namespace {

namespace llama = kestrive::platform::llama;

struct Replay {
    const char* task;  // the example request's file name, without .json
    std::string reply;
};

// Written as a small instruction-following model answers these requests: the request's own
// words wherever the reply names something from it.
std::vector<Replay> replays() {
    return {
        {"segment",
         R"({"tasks":[)"
         R"({"startTime":"0:00:00","endTime":"0:12:00","name":"Reply writer escaping","description":"Worked on ReplyWriter.swift in Xcode, checking how it escapes strings against the JSONSerialization documentation in Safari. The reply writer now escapes control characters the way JSONSerialization does.","category":"development","appsUsed":["Xcode","Safari"],"confidence":"high"},)"
         R"({"startTime":"0:12:00","endTime":"0:22:00","name":"Reply writer tests","description":"Wrote ReplyWriterTests.swift in Xcode to cover the escaping of the reply writer. The tests compare the output of ReplyWriter.swift with JSONSerialization.","category":"development","appsUsed":["Xcode"],"confidence":"high"},)"
         R"({"startTime":"0:22:00","endTime":"0:26:00","name":"Release chat","description":"Read and answered the #release channel in Slack about the next Kestrive release.","category":"communication","appsUsed":["Slack"],"confidence":"medium"}],)"
         R"("summary":{"overview":"The morning went to the reply writer of Kestrive. ReplyWriter.swift was changed in Xcode with the JSONSerialization documentation open in Safari, and ReplyWriterTests.swift now covers the escaping. The last minutes went to the #release channel in Slack.","primaryFocus":"development","keyAccomplishments":["Reply writer escaping fixed in ReplyWriter.swift","ReplyWriterTests.swift written"]},)"
         R"("tags":["kestrive","reply-writer","xcode","release"]})"},
        {"day-summary",
         R"({"overview":"Most of the day went to Reply writer escapes (development, 42.5 minutes), then Expense report (admin, 25 minutes) and Release chat (communication, 14 minutes).","tags":["development","reply-writer-escapes","expense-report","release-chat","admin","communication"]})"},
        {"name-window", R"({"name":"Reply writer JSON escaping","category":"development"})"},
        {"arbitrate", R"({"merges":[[0,2]]})"},
        {"answer",
         "Most of the morning went to the reply writer: ReplyWriter.swift in Xcode from 09:00 to 09:09 and "
         "ReplyWriterTests.swift in Xcode from 09:12 to 09:22, with the JSONSerialization docs in Safari in between "
         "(09:09-09:12). The last minutes, 09:22-09:26, went to #release in Slack."},
    };
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "replay-bench: %s\n", what.c_str());
    std::exit(1);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Count {
    long long steps = 0, drafted = 0, kept = 0, generated = 0;
    double milliseconds = 0;  // from the prompt decoded to the reply, less the making of the logits
};

using Clock = std::chrono::steady_clock;
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the request with the model's logits replaced by the reply's, and counts its steps.
Count replay(const llama_vocab* vocab, const std::string& request, const std::string& reply,
             llama::GenerationSettings testing) {
    const auto& index = llama::VocabularyIndex::of(vocab);
    llama::GenerationTrace trace;
    bool strayed = false;
    double making = 0;
    testing.logits = [&](const std::vector<llama_token>& before, float* logits) {
        const auto start = Clock::now();
        std::string written;
        for (std::size_t at = static_cast<std::size_t>(trace.promptTokens); at < before.size(); ++at)
            written += index.piece(before[at]);
        llama_token next = llama_vocab_eos(vocab);
        if (written.size() < reply.size() && reply.compare(0, written.size(), written) == 0) {
            const std::string rest = reply.substr(written.size());
            std::vector<llama_token> tokens(rest.size() + 2);
            const int count = llama_tokenize(vocab, rest.data(), static_cast<int32_t>(rest.size()), tokens.data(),
                                             static_cast<int32_t>(tokens.size()), false, false);
            if (count <= 0) fail("cannot tokenize the reply");
            next = tokens[0];
        } else if (written != reply) {
            strayed = true;
        }
        std::fill(logits, logits + index.size(), -INFINITY);
        logits[next] = 0.0f;
        making += millisecondsSince(start);
    };
    llama::useGenerationSettings(testing);
    llama::generationTrace = &trace;
    kestrive::info::replyLineOf(request);
    const double afterPrompt = millisecondsSince(trace.promptDecoded);
    llama::generationTrace = nullptr;
    llama::useGenerationSettings({});
    if (strayed || trace.reply != reply)
        fail("the reply came out as " + trace.reply + "\n  instead of " + reply);
    return {trace.steps, trace.drafted, trace.draftKept, trace.generated, afterPrompt - making};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<llama::DraftRule> rule;
    if (argc >= 3 && std::string(argv[1]) == "--rule") {
        llama::DraftRule chosen;
        if (std::sscanf(argv[2], "%d,%d,%d", &chosen.longestMatch, &chosen.shortestMatch, &chosen.mostTokens) != 3)
            fail("--rule takes LONGEST,SHORTEST,MOST");
        rule = chosen;
        argv += 2;
        argc -= 2;
    }
    int rounds = 3;
    if (argc >= 3 && std::string(argv[1]) == "--rounds") {
        if (std::sscanf(argv[2], "%d", &rounds) != 1 || rounds < 0) fail("--rounds takes a count");
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || argc > 3)
        fail("usage: replay-bench [--rule LONGEST,SHORTEST,MOST] [--rounds N] MODEL [EXAMPLES_DIR]");
    const std::filesystem::path examples = argc == 3 ? argv[2] : KESTRIVE_EXAMPLES_DIR;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Built with the product's kernels, which stop at the first instruction a CPU lacks.
    const auto kernels = llama::linkedKernels();
    if (!llama::featuresThisCpuLacks(kernels.needs).empty())
        fail("this CPU cannot run the " + std::string(kernels.name) + " kernels it was built with");
    std::printf("kernels: %.*s\n", static_cast<int>(kernels.name.size()), kernels.name.data());
    llama::quietEngine();
    llama::useModelFileForTesting(argv[1]);
    if (!llama::modelFile().model) fail("the model did not load");
    const llama_vocab* vocab = llama_model_get_vocab(llama::modelFile().model);

    llama::GenerationSettings off;
    off.drafts = llama::DraftRule{0, 0, 0};
    llama::GenerationSettings product;
    llama::GenerationSettings every;
    every.decodeEvery = true;
    if (rule) {
        product.drafts = rule;
        every.drafts = rule;
    }

    std::printf("%s: model steps after the prompt's\n", argv[1]);
    std::printf("%-12s %9s %12s %16s %16s\n", "task", "one each", "forced text", "+ drafts", "+ every draft");
    for (const auto& [task, reply] : replays()) {
        const auto request = readFile(examples / (std::string(task) + ".json"));
        const auto forced = replay(vocab, request, reply, off);
        const auto drafted = replay(vocab, request, reply, product);
        const auto everyDraft = replay(vocab, request, reply, every);
        std::vector<llama_token> tokens(reply.size() + 2);
        const int oneEach = llama_tokenize(vocab, reply.data(), static_cast<int32_t>(reply.size()), tokens.data(),
                                           static_cast<int32_t>(tokens.size()), false, false);
        const auto fewer = [&](const Count& c) {
            char text[40];
            std::snprintf(text, sizeof text, "%lld (%+.0f%%)", c.steps, 100.0 * (c.steps - forced.steps) / forced.steps);
            return std::string(text);
        };
        std::printf("%-12s %9d %12lld %16s %16s   drafted %lld, kept %lld; every: drafted %lld, kept %lld\n", task,
                    oneEach, forced.steps, fewer(drafted).c_str(), fewer(everyDraft).c_str(), drafted.drafted,
                    drafted.kept, everyDraft.drafted, everyDraft.kept);
    }
    if (rounds == 0) return 0;

    // Wall time, the three ways in turn within each round, so that a machine's drift falls on all three.
    std::printf("\nms after the prompt, median of %d rounds (each round: forced text, + drafts, + every draft)\n", rounds);
    std::printf("%-12s %12s %16s %16s\n", "task", "forced text", "+ drafts", "+ every draft");
    for (const auto& [task, reply] : replays()) {
        const auto request = readFile(examples / (std::string(task) + ".json"));
        std::vector<double> forced, drafted, everyDraft;
        for (int round = 0; round < rounds; ++round) {
            forced.push_back(replay(vocab, request, reply, off).milliseconds);
            drafted.push_back(replay(vocab, request, reply, product).milliseconds);
            everyDraft.push_back(replay(vocab, request, reply, every).milliseconds);
        }
        const double base = median(forced);
        const auto against = [&](const std::vector<double>& times) {
            char text[40];
            std::snprintf(text, sizeof text, "%.0f (%.2fx)", median(times), median(times) / base);
            return std::string(text);
        };
        std::printf("%-12s %12.0f %16s %16s\n", task, base, against(drafted).c_str(), against(everyDraft).c_str());
    }
    return 0;
}
