// What arrives on standard input, and which task runs for it.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_kestrive.h"

namespace kestrive::testing {
namespace {

using nlohmann::json;

// Brackets only, with nothing between them: a depth of 2 with square brackets gives [[]].
std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

// The innermost {} counts as one level, so a depth of 2 gives {"a":{}}. The depth must be at least
// 1, as depth - 1 would wrap around at zero.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
    return text + "{}" + std::string(depth - 1, '}');
}

TEST(Entry, UnusableInputIsNoInputWithoutTouchingThePlatform) {
    struct Case {
        const char* what;
        std::string input;
    };
    // Inputs holding a NUL byte are built with an explicit length, 3 and 11 bytes here, because a
    // plain literal would end at the NUL. The enclosing object counts towards the depth, so 512
    // arrays inside it make 513 levels.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"whitespace", " \n\t "},
        {"not JSON", "hello"},
        {"truncated object", "{\"task\":"},
        {"invalid UTF-8 in a string", "{\"a\":\"\xff\xfe\"}"},
        {"lone surrogate escape", "{\"a\":\"\\ud800\"}"},
        {"NUL byte after the object", std::string("{}\0", 3)},
        {"NUL byte inside a string", std::string("{\"a\":\"x\0y\"}", 11)},
        {"top-level array", "[{\"task\":\"answer\"}]"},
        {"top-level string", "\"{}\""},
        {"top-level number", "42"},
        {"top-level null", "null"},
        {"two objects", "{}{}"},
        {"object then garbage", "{} x"},
        {"arrays deeper than 512", "{\"a\":" + nested(512, '[', ']') + "}"},
        {"arrays of objects deeper than 512", nested(513, '[', ']')},
        {"objects deeper than 512", nestedObjects(513)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An old system does not change the answer for input that cannot be read.
        const auto run = runScripted(c.input, nlohmann::json{{"os", "25.4.0"}});
        EXPECT_EQ(run.reply(), (nlohmann::json{{"status", "unavailable"}, {"reason", "no-input"}}));
        // A run that got as far as checking availability or opening a session would have left a
        // transcript.
        EXPECT_FALSE(run.transcript.has_value());
    }
}

// The object and its 511 arrays make exactly 512 levels. With no reply scripted the run ends in
// respond-failed, which shows that the input was read and a request was made; the prompt then
// shows that the nesting came through whole.
TEST(Entry, NestingUpToTheLimitIsRead) {
    const auto run = runScripted("{\"a\":" + nested(511, '[', ']') + "}");
    EXPECT_EQ(run.reply()["reason"], "respond-failed");
    EXPECT_EQ(onlyRequest(run)["prompt"], "ACTIVITY LOG:\n{\"a\":" + nested(511, '[', ']') + "}");
}

TEST(Entry, StandardInputThatCannotBeReadIsNoInput) {
    auto closedEarly = run({scriptedExecutable(), "{}", std::nullopt, true});
    EXPECT_EQ(closedEarly.reply()["reason"], "no-input");

    Invocation directory{scriptedExecutable(), "", std::nullopt};
    // A directory can be opened but not read, so this reaches a failing read rather than an
    // ordinary end of input.
    directory.stdinPath = "/";
    EXPECT_EQ(run(directory).reply()["reason"], "no-input");
}

TEST(Entry, HostClosingStandardOutputDoesNotKillTheProcess) {
    Invocation invocation{scriptedExecutable(), "{}", std::nullopt};
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process. A
    // signal of 0 and a clean exit show that the write error is survived.
    invocation.closeStdoutEarly = true;
    const auto result = run(invocation);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.stderrText, "");
}

TEST(Entry, OldSystemAnswersEveryReadableRequestBeforeAnyCheck) {
    // The last request has a number where its task list belongs. It still gets the system's
    // answer, so the version check comes before the request is validated.
    for (const auto* input : {R"({})", R"({"task":"answer"})", R"({"task":"arbitrate"})", R"({"task":"name-window"})",
                              R"({"task":"day-summary","tasks":7})"}) {
        SCOPED_TRACE(input);
        const auto run = runScripted(input, nlohmann::json{{"os", "25.9.9"}});
        EXPECT_EQ(run.reply(), (nlohmann::json{{"status", "unavailable"}, {"reason", "os-below-macos-26"}}));
        EXPECT_FALSE(run.transcript.has_value());
    }
    // 26.0.0 is the lowest version let through, and 27 shows that the minor parts may be absent.
    // With no reply scripted, answer-failed means that the version check was passed.
    for (const auto* passing : {"26.0.0", "26.0.1", "27"}) {
        SCOPED_TRACE(passing);
        EXPECT_EQ(runScripted(R"({"task":"answer"})", nlohmann::json{{"os", passing}}).reply()["reason"], "answer-failed");
    }
}

TEST(Entry, TaskNamesMatchExactlyAndEverythingElseSegments) {
    // Gives the instructions of the first session, or an empty string when the run left no
    // transcript.
    const auto instructionsFor = [](const std::string& request) {
        const auto run = runScripted(request);
        run.reply();
        return run.transcript ? (*run.transcript)["sessions"][0]["instructions"].get<std::string>() : std::string();
    };
    const auto segment = instructionsFor("{}");
    // Besides pinning the text, this keeps the comparisons below from passing on two empty
    // strings.
    EXPECT_EQ(segment.size(), 729u);
    for (const auto* request : {R"({"task":42})", R"({"task":null})", R"({"task":"Answer"})", R"({"task":"answer "})",
                                R"({"task":"summary"})", R"({"task":"segment"})", R"({"task":["answer"]})"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(instructionsFor(request), segment);
    }
    // The tasks are told apart by the length of their instructions, so rewording an instruction
    // means updating its number here. The other tasks carry the members they work on; a
    // day-summary without its tasks would end in bad-request before any session.
    EXPECT_EQ(instructionsFor(R"({"task":"answer"})").size(), 1114u);
    EXPECT_EQ(instructionsFor(R"({"task":"arbitrate","windows":[{"i":1,"line":"x"}]})").size(), 326u);
    EXPECT_EQ(instructionsFor(R"({"task":"name-window","digest":{}})").size(), 246u);
    EXPECT_EQ(instructionsFor(R"({"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":1}]})").size(),
              199u);
}

TEST(Entry, AnswerTakesOnlyStringMembers) {
    const auto run = runScripted(R"({"task":"answer","prompt":5,"evidence":"the log"})",
                                 nlohmann::json{{"reply", {{"text", "fine"}}}});
    EXPECT_EQ(run.reply(), (nlohmann::json{{"status", "ok"}, {"result", "fine"}}));
    // The prompt member is a number, so it is treated as absent and nothing follows the QUESTION
    // heading.
    EXPECT_EQ(onlyRequest(run)["prompt"], "EVIDENCE:\nthe log\n\nQUESTION:\n");
}

// Logs of a mebibyte or more are outlined before they are decoded; one that cannot fit the
// longest prompt the platform takes is refused at once, with the answers, in the order, that
// decoding it would have given.
TEST(Entry, LogTooLongForAnyPromptIsRefusedWithoutDecodingIt) {
    std::string log = "{\"events\":[";
    const std::string event = R"({"app":"Xcode","title":"main.swift \u2014 Kestrive","seconds":12.5,"at":1e400},)";
    while (log.size() < 1'200'000) log += event;
    // Each event ends in a comma, so the last comma is overwritten to close the array.
    log.back() = ']';
    log += '}';
    // The members go in front of the log's own, in place of its opening brace, so they must end
    // with a comma.
    const auto withTask = [&](const std::string& members) { return "{" + members + log.substr(1); };
    // 200,000 escapes of six bytes make a request of 1.2 MB that decodes to only 200,000 letters.
    const std::string escapes = "{\"log\":\"" + [] {
        std::string text;
        for (int i = 0; i < 200'000; ++i) text += "\\u0041";
        return text;
    }() + "\"}";
    // The later member replaces the long one, so the prompt needs only 29 bytes although the
    // request is over a mebibyte.
    const std::string shadowed = "{\"log\":\"" + std::string(1'200'000, 'x') + "\",\"log\":\"short\"}";

    // What the whole path writes into the prompt, learned from a run without a bound.
    const auto fullPrompt = onlyRequest(runScripted(log))["prompt"].get<std::string>();
    // Guards the cases below: a short prompt here would make their bounds meaningless.
    ASSERT_GT(fullPrompt.size(), 1'000'000u);
    // The bound is inclusive: a prompt of exactly this many bytes is sent, and one byte less of
    // room refuses it.
    const auto fitting = json{{"longestFittingPromptBytes", fullPrompt.size()}};
    const auto shortOf = [](std::size_t bytes) { return json{{"longestFittingPromptBytes", bytes}}; };

    struct Case {
        const char* what;
        std::string request;
        json script;
        std::string reason;
        std::optional<std::string> prompt;  // the prompt sent, when the request gets that far
    };
    // A bound of 1000 is far too small for the log, so any reason other than context-window shows
    // which check comes first: unreadable input, then the system version, then the model's
    // availability. For the escapes the prompt is 14 bytes of heading, 10 of JSON around the
    // string and 200,000 letters, 200,024 in all: it fits 200,100 but not 200,000.
    const std::vector<Case> cases = {
        {"exactly fitting", log, fitting, "respond-failed", fullPrompt},
        {"one byte too long", log, shortOf(fullPrompt.size() - 1), "context-window", std::nullopt},
        {"truncated", log.substr(0, log.size() - 1), shortOf(1000), "no-input", std::nullopt},
        {"an array, not an object", "[" + log + "]", shortOf(1000), "no-input", std::nullopt},
        {"old system", log, {{"longestFittingPromptBytes", 1000}, {"os", "25.0.0"}}, "os-below-macos-26", std::nullopt},
        {"model unavailable", log, {{"longestFittingPromptBytes", 1000}, {"availability", {{"unavailable", "x"}}}},
         "model-unavailable-x", std::nullopt},
        {"unknown task segments", withTask(R"("task":"summary",)"), shortOf(1000), "context-window", std::nullopt},
        {"last task named wins", withTask(R"("task":"answer","task":"segment",)"), shortOf(1000), "context-window",
         std::nullopt},
        {"another task goes the whole way", withTask(R"("task":"segment","task":"answer",)"), shortOf(1000),
         "answer-failed", "EVIDENCE:\n\n\nQUESTION:\n"},
        {"its bad request comes first", withTask(R"("task":"day-summary",)"), shortOf(1000), "bad-request",
         std::nullopt},
        {"shadowed member does not count", shadowed, shortOf(1000), "respond-failed",
         "ACTIVITY LOG:\n{\"log\":\"short\"}"},
        {"escapes count as what they write", escapes, shortOf(200'100), "respond-failed",
         "ACTIVITY LOG:\n{\"log\":\"" + std::string(200'000, 'A') + "\"}"},
        {"escapes still too long", escapes, shortOf(200'000), "context-window", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = runScripted(c.request, c.script);
        EXPECT_EQ(result.reply(), (json{{"status", "unavailable"}, {"reason", c.reason}}));
        if (c.prompt) {
            EXPECT_EQ(onlyRequest(result)["prompt"], *c.prompt);
        } else if (result.transcript) {
            // Refusals for unreadable input or an old system may leave no transcript at all. Where
            // there is one, no session may have been opened, and availability may have been asked
            // for once at most.
            EXPECT_EQ((*result.transcript)["sessions"], json::array());
            EXPECT_LE((*result.transcript)["availabilityChecks"], 1);
        }
    }
}

TEST(Entry, HundredMegabytesOfJsonAreAnsweredNormally) {
    std::string log = "{\"events\":[";
    // No 1e400 in this event, because the library parser used for the comparison below throws on
    // numbers out of range.
    const std::string event = R"({"app":"Xcode","title":"main.swift \u2014 Kestrive","seconds":12.5},)";
    while (log.size() < 100'000'000) log += event;
    log.back() = ']';
    log += '}';
    // A complete segmentation reply with empty lists, so that the run can end in ok.
    const auto run = runScripted(log, nlohmann::json{{"reply", {{"content", {{"tasks", nlohmann::json::array()},
                                                                              {"summary", {{"overview", "o"},
                                                                                           {"primaryFocus", "p"},
                                                                                           {"keyAccomplishments", nlohmann::json::array()}}},
                                                                              {"tags", nlohmann::json::array()}}}}}});
    EXPECT_EQ(run.reply()["status"], "ok");
    const auto prompt = onlyRequest(run)["prompt"].get<std::string>();
    // The heading "ACTIVITY LOG:" and its newline take 14 bytes. The rest is compared as parsed
    // values, since escapes and member order may differ from the request's text.
    EXPECT_EQ(nlohmann::json::parse(prompt.substr(14)), nlohmann::json::parse(log));
}

}  // namespace
}  // namespace kestrive::testing
