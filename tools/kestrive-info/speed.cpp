#include "speed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "in_process.h"
#include "wording.h"
#include "model/respond_guided.h"
#include "platform/foundation_models.h"
#include "platform/llama/generation.h"
#include "tasks/segment.h"

namespace kestrive::info {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace engine = kestrive::platform::llama;

// Reply tokens each probe draws: enough to average over, few enough for a large model on two cores.
constexpr std::int64_t kProbeTokens = 48;

// A host sets a timeout in whole seconds, and one below a second fails a request on the first
// page fault or scheduling delay: a bound is rounded up to whole seconds, and is at least this.
constexpr double kLeastBoundSeconds = 1;

double boundOf(double seconds) { return std::max(kLeastBoundSeconds, std::ceil(seconds)); }

// Two figures for a time under a second, so that a fast one does not read as none.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 0.995 ? "%.2f" : "%.1f", seconds);
    return text;
}

struct Task {
    const char* name;
    std::int64_t cap;  // 0: none
};
constexpr Task kTasks[] = {{"segment", 0}, {"arbitrate", 512}, {"name-window", 256}, {"day-summary", 512}, {"answer", 0}};

// A request of `count` entries for `task`, alike in kind to a host's: apps, window titles, times.
Json requestOf(const std::string& task, int count) {
    static constexpr const char* kApps[] = {"Xcode", "Safari", "Slack", "Terminal", "Mail", "Figma", "Notes"};
    static constexpr const char* kTitles[] = {"ReplyWriter.swift - Kestrive", "JSONSerialization | Apple Developer",
                                              "#release - Acme", "zsh - make test", "Re: quarterly numbers",
                                              "Onboarding flow v3", "Standup notes"};
    Json request = Json::object();
    if (task != "segment") request["task"] = task;
    Json entries = Json::array();
    std::string evidence;
    for (int i = 0; i < count; ++i) {
        const std::string app = kApps[i % 7];
        const std::string title = std::string(kTitles[(i * 3) % 7]) + " " + std::to_string(i);
        const auto minutes = std::to_string(i * 4 / 60) + ":" + (i * 4 % 60 < 10 ? "0" : "") + std::to_string(i * 4 % 60);
        if (task == "segment") entries.push_back({{"t", "0:" + minutes}, {"app", app}, {"title", title}, {"seconds", 240}});
        if (task == "arbitrate") entries.push_back({{"i", i}, {"line", app + ": " + title}});
        if (task == "day-summary") entries.push_back({{"name", title}, {"category", "development"}, {"minutes", 4 + i % 30}});
        if (task == "answer") evidence += "0:" + minutes + " " + app + " " + title + " (4 min)\n";
        if (task == "name-window") entries.push_back(title);
    }
    if (task == "segment") request = {{"recording", "morning"}, {"timeline", entries}};
    if (task == "arbitrate") request["windows"] = entries;
    if (task == "day-summary") request["tasks"] = entries;
    if (task == "name-window") request["digest"] = {{"apps", {"Xcode", "Safari"}}, {"titles", entries}};
    if (task == "answer") request.update({{"prompt", "What did I spend most of the morning on?"}, {"evidence", evidence}});
    return request;
}

struct StopAtPrompt {};

// The prompt tokens a request takes, found by running it as kestrive would up to its tokenized prompt.
int promptTokensOf(const Json& request) {
    engine::GenerationTrace trace;
    trace.promptTokenized = [](const engine::GenerationTrace&) { throw StopAtPrompt(); };
    engine::generationTrace = &trace;
    replyLineOf(request.dump());
    engine::generationTrace = nullptr;
    return trace.promptTokens;
}

struct Probe {
    int promptTokens = 0;
    double setupSeconds = 0;
    double promptSeconds = 0;
    std::int64_t draws = 0;
    double replySeconds = 0;
};

// A segment prompt decoded through the session calls the tasks make, then a few reply tokens.
// Unguided: a record's forced text would count against so small a cap, and on a small vocabulary
// its opening alone can take it all.
Probe probe(const std::string& log) {
    engine::GenerationTrace trace;
    engine::generationTrace = &trace;
    try {
        platform::LanguageModelSession session(platform::SystemLanguageModel::defaultModel(), {},
                                               std::string(promptInstructions));
        session.respond(std::string(activityLogHeading) + log, {std::nullopt, kGuidedTemperature, kProbeTokens});
    } catch (...) {
        // What was measured is in the trace, however it ended.
    }
    const auto ended = Clock::now();
    engine::generationTrace = nullptr;
    const auto seconds = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    return {trace.promptTokens, seconds(trace.begun, trace.promptDecoding),
            seconds(trace.promptDecoding, trace.promptDecoded), trace.sampled, seconds(trace.promptDecoded, ended)};
}

// Seconds to decode a prompt of n tokens, and per reply token at position p: each linear in how
// deep into the window it is, as attention over the tokens before grows.
struct Rates {
    double promptBase = 0, promptSlope = 0;
    double replyBase = 0, replySlope = 0;

    double prompt(double n) const { return n * promptBase + promptSlope * n * n / 2; }
    double reply(double from, double count) const { return count * (replyBase + replySlope * (from + count / 2)); }
};

Rates fit(const Probe& shallow, const Probe& deep) {
    Rates rates;
    const double n1 = shallow.promptTokens, n2 = deep.promptTokens;
    const double perToken1 = shallow.promptSeconds / n1, perToken2 = deep.promptSeconds / n2;
    rates.promptSlope = n2 > n1 ? std::max(0.0, 2 * (perToken2 - perToken1) / (n2 - n1)) : 0;
    rates.promptBase = std::max(0.0, perToken1 - rates.promptSlope * n1 / 2);
    const double draws1 = std::max<std::int64_t>(1, shallow.draws), draws2 = std::max<std::int64_t>(1, deep.draws);
    const double at1 = n1 + draws1 / 2, at2 = n2 + draws2 / 2;
    const double reply1 = shallow.replySeconds / draws1, reply2 = deep.replySeconds / draws2;
    rates.replySlope = at2 > at1 ? std::max(0.0, (reply2 - reply1) / (at2 - at1)) : 0;
    rates.replyBase = std::max(0.0, reply1 - rates.replySlope * at1);
    return rates;
}

std::string logOfAbout(int tokens, double bytesPerToken) {
    const double entryBytes = requestOf("segment", 2).dump().size() - requestOf("segment", 1).dump().size();
    return requestOf("segment", std::max(1, static_cast<int>(tokens * bytesPerToken / entryBytes))).dump();
}

}  // namespace

Json measureSpeed(const ModelLoad& load) {
    // First, while the process is as fresh as kestrive's: the set-up a request pays once per
    // process (the vocabulary index, the engine's first context and threads) is in this one.
    const auto shallowLog = requestOf("segment", 1).dump();
    const auto first = probe(shallowLog), second = probe(shallowLog);
    // Other work on the cores only ever adds time: the faster of the two is the machine's.
    const Probe shallow = {first.promptTokens, first.setupSeconds, std::min(first.promptSeconds, second.promptSeconds),
                           first.draws, std::min(first.replySeconds, second.replySeconds)};

    // Each task's prompt: its fixed part (template, instructions, schema) and its growth with the request.
    Json tasks = Json::array();
    double segmentBytesPerToken = 3;
    for (const auto& task : kTasks) {
        const auto small = requestOf(task.name, 1), large = requestOf(task.name, 40);
        const double smallBytes = small.dump().size(), largeBytes = large.dump().size();
        const double smallTokens = promptTokensOf(small), largeTokens = promptTokensOf(large);
        const double perByte = (largeTokens - smallTokens) / (largeBytes - smallBytes);
        if (std::string(task.name) == "segment") segmentBytesPerToken = 1 / perByte;
        tasks.push_back({{"task", task.name}, {"cap", task.cap}, {"promptTokensFixed", smallTokens - smallBytes * perByte},
                         {"promptTokensPerKilobyte", perByte * 1024}});
    }

    // The deeper probe sets how reply and prompt slow down along the window (a 0.5B model's reply
    // tokens take twice as long at its end as at its start). Half-way in, it stands where a reply
    // that runs to the end of the window spends its average token, and noise weighs little in
    // the slope; it is most of what --speed takes.
    const auto deep = probe(logOfAbout(engine::kContextWindow / 2 - shallow.promptTokens, segmentBytesPerToken));
    const auto rates = fit(shallow, deep);

    // Start-up as a request pays it: the process (started, reading, writing, ending: timed on the
    // kestrive beside this program, with a request it refuses before it needs the model), the
    // model's load, then the vocabulary index and the context.
    double process = 0;
    for (int run = 0; run < 3; ++run) {
        const auto timed = timeRequest(R"({"task":"name-window"})");
        if (timed.contains("error")) break;
        const auto seconds = timed["seconds"].get<double>();
        process = run == 0 ? seconds : std::min(process, seconds);
    }
    const double start = process + load.seconds + shallow.setupSeconds;
    for (auto& task : tasks) {
        Json sizes = Json::array();
        for (const double bytes : {250.0, 1024.0, 4096.0, 16384.0}) {
            const double prompt = task["promptTokensFixed"].get<double>() + bytes / 1024 * task["promptTokensPerKilobyte"].get<double>();
            const auto cap = task["cap"].get<std::int64_t>();
            const double reply = cap ? static_cast<double>(cap) : std::max(0.0, engine::kContextWindow - prompt);
            const bool fits = prompt < engine::kContextWindow;
            Json size = {{"requestBytes", bytes}, {"promptTokens", prompt}, {"fits", fits}};
            if (fits) {
                size["secondsBeforeReply"] = start + rates.prompt(prompt);
                size["secondsPer100ReplyTokens"] = rates.reply(prompt, 100);
                size["worstCaseReplyTokens"] = reply;
                size["worstCaseSeconds"] = start + rates.prompt(prompt) + rates.reply(prompt, reply);
                size["timeoutSeconds"] = static_cast<std::int64_t>(boundOf(size["worstCaseSeconds"].get<double>()));
            }
            sizes.push_back(size);
        }
        task["sizes"] = sizes;
    }
    return {{"threads", threadsReport()},
            {"processSeconds", process},
            {"loadSeconds", load.seconds},
            {"setupSeconds", shallow.setupSeconds},
            {"probes", {{{"promptTokens", shallow.promptTokens}, {"promptSeconds", shallow.promptSeconds},
                         {"draws", shallow.draws}, {"replySeconds", shallow.replySeconds}},
                        {{"promptTokens", deep.promptTokens}, {"promptSeconds", deep.promptSeconds},
                         {"draws", deep.draws}, {"replySeconds", deep.replySeconds}}}},
            {"rates", {{"promptSecondsPerToken", rates.promptBase}, {"promptSecondsPerTokenPerPosition", rates.promptSlope},
                       {"replySecondsPerToken", rates.replyBase}, {"replySecondsPerTokenPerPosition", rates.replySlope}}},
            {"tasks", tasks}};
}

void printSpeed(const Json& speed) {
    const auto& threads = speed["threads"];
    const auto& probes = speed["probes"];
    const auto rate = [](const Json& probe, const char* tokens, const char* seconds) {
        return probe[tokens].get<double>() / std::max(1e-9, probe[seconds].get<double>());
    };
    std::printf("\nspeed of this machine with this model (%s, %s per token, %d for the prompt)\n",
                counted(threads["cores"].get<int>(), "core").c_str(), counted(threads["threads"].get<int>(), "thread").c_str(),
                threads["promptThreads"].get<int>());
    std::printf("  start-up         %.2f s for the process, %.2f s to load the model, %.2f s for the vocabulary index "
                "and context\n", speed["processSeconds"].get<double>(), speed["loadSeconds"].get<double>(),
                speed["setupSeconds"].get<double>());
    for (const auto& probe : probes)
        std::printf("  at %5d tokens  prompt %.0f tokens/s, reply %.1f tokens/s\n", probe["promptTokens"].get<int>(),
                    rate(probe, "promptTokens", "promptSeconds"), rate(probe, "draws", "replySeconds"));
    std::printf("\nexpected seconds per request size (to the task's cap; segment and answer, uncapped, to the end "
                "of the %d-token window)\n", engine::kContextWindow);
    std::printf("  %-12s %6s  %-38s %-38s %-38s %-38s\n", "task", "cap", "250 B", "1 KB", "4 KB", "16 KB");
    for (const auto& task : speed["tasks"]) {
        const auto cap = task["cap"].get<std::int64_t>();
        std::printf("  %-12s %6s ", task["task"].get<std::string>().c_str(), cap ? std::to_string(cap).c_str() : "none");
        for (const auto& size : task["sizes"]) {
            const auto cell = !size["fits"].get<bool>()
                ? std::string("does not fit")
                : secondsText(size["secondsBeforeReply"].get<double>()) + " + " +
                      secondsText(size["secondsPer100ReplyTokens"].get<double>()) + "/100 tokens, at most " +
                      std::to_string(size["timeoutSeconds"].get<std::int64_t>()) + " s";
            std::printf(" %-38s", cell.c_str());
        }
        std::printf("\n");
    }
    std::printf("\n  a cell: seconds until the reply begins + seconds per 100 reply tokens, and the worst case in whole\n"
                "  seconds, rounded up, at least %.0f s.\n"
                "  Every time holds for cores as idle as these were while this ran, with the threads above: on cores\n"
                "  that other work keeps k times busier (k requests at once on them, say), multiply by k.\n"
                "  A host's timeout: the worst case of its largest request, times how much busier its cores may get.\n",
                kLeastBoundSeconds);
}

}  // namespace kestrive::info
