// The scripted binary under the resource limits a host or a shell may start it with: each
// run still ends in its one reply line, exit status 0, nothing on standard error.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/run_kestrive.h"

namespace kestrive::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr unsigned long kMebibyte = 1ul << 20;

// About `bytes` of activity log, in events as a recorder writes them.
std::string activityLog(std::size_t bytes) {
    std::string log = R"({"events":[)";
    const std::string event = R"({"app":"Xcode","title":"main.swift \u2014 Kestrive","seconds":12.5},)";
    while (log.size() < bytes) log += event;
    log.back() = ']';
    return log + '}';
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Limits, MemoryRunningOutIsAReplyNeverAnAbort) {
    // Reading an endless input ends where memory does.
    Invocation endless{scriptedExecutable(), "", std::nullopt};
    endless.stdinPath = "/dev/zero";
    endless.addressSpaceBytes = 256 * kMebibyte;
    EXPECT_EQ(run(endless).reply(), (json{{"status", "unavailable"}, {"reason", "no-input"}}));

    // A 10 MB log that cannot fit is answered from its outline, well inside 128 MiB.
    Invocation tooLong{scriptedExecutable(), activityLog(10'000'000), json{{"longestFittingPromptBytes", 100'000}}};
    tooLong.addressSpaceBytes = 128 * kMebibyte;
    EXPECT_EQ(run(tooLong).reply(), (json{{"status", "unavailable"}, {"reason", "context-window"}}));

    // Decoded whole, the same log needs more than 128 MiB: wherever memory runs out, the
    // reply is the code of that stage.
    Invocation decoded{scriptedExecutable(), activityLog(10'000'000), std::nullopt};
    decoded.addressSpaceBytes = 128 * kMebibyte;
    const auto reason = run(decoded).reply()["reason"];
    EXPECT_TRUE(reason == "no-input" || reason == "respond-failed") << reason;
}

TEST(Limits, SmallStackReadsWritesAndAnswersEveryDepth) {
    struct Case {
        const char* what;
        std::string request;
        json script;
        std::string reply;
        std::string prompt;  // empty: no request reaches the platform
    };
    const std::string deepLog = "{\"a\":" + nested(511) + "}";
    const std::string deepDigest = "{\"a\":" + nested(510) + "}";
    const std::vector<Case> cases = {
        {"segment at the depth limit", deepLog, json::object(), R"({"status":"unavailable","reason":"respond-failed"})",
         "ACTIVITY LOG:\n" + deepLog},
        {"name-window at the depth limit", R"({"task":"name-window","digest":)" + deepDigest + "}",
         {{"reply", {{"content", {{"name", "n"}, {"category", "other"}}}}}},
         R"({"status":"ok","result":{"category":"other","name":"n"}})", "WINDOW DIGEST:\n" + deepDigest},
        {"past the depth limit", "{\"a\":" + nested(512) + "}", json::object(),
         R"({"status":"unavailable","reason":"no-input"})", ""},
        {"answer", R"({"task":"answer","prompt":"p","evidence":"e"})", {{"reply", {{"text", "fine"}}}},
         R"({"status":"ok","result":"fine"})", "EVIDENCE:\ne\n\nQUESTION:\np"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Invocation invocation{scriptedExecutable(), c.request, c.script};
        invocation.stackBytes = 64 * 1024;
        const auto result = run(invocation);
        EXPECT_EQ(result.reply(), json::parse(c.reply));
        if (!c.prompt.empty()) EXPECT_EQ(onlyRequest(result)["prompt"], c.prompt);
    }
}

// A line cut by the file-size limit has no line feed and is no reply: the longest line that fits
// whole is written instead (the result's failure, then the fixed fallback line), or nothing at all.
TEST(Limits, ReplyFileAtItsSizeLimitGetsALineThatFitsWholeOrNothing) {
    const auto path = fs::temp_directory_path() / ("kestrive-reply-" + std::to_string(::getpid()));
    const auto line = [](const std::string& reason) { return R"({"status":"unavailable","reason":")" + reason + "\"}\n"; };
    const std::string noInput = line("no-input"), encodeFailed = line("encode-failed");
    const std::string resultFailed = line("result-encode-failed");
    const std::string text(300, 'x');
    const std::string okLine = R"({"result":")" + text + R"(","status":"ok"})" "\n";
    const std::string longReason(300, 'r');
    const std::string held(1000, '.');  // what an appended-to file already holds

    struct Case {
        const char* what;
        std::string request;
        json script;
        bool appends;
        unsigned long limit;
        std::string written;
    };
    const json answers = {{"reply", {{"text", text}}}};
    const json refuses = {{"availability", {{"unavailable", longReason}}}};
    const std::vector<Case> cases = {
        {"failure, no room", "", json::object(), false, 0, ""},
        {"failure, cut short", "", json::object(), false, 10, ""},
        {"failure, room to spare", "", json::object(), false, 4096, noInput},
        {"failure, exactly its room", "", json::object(), false, noInput.size(), noInput},
        {"result, room", R"({"task":"answer"})", answers, false, okLine.size(), okLine},
        {"result, room for its failure", R"({"task":"answer"})", answers, false, okLine.size() - 1, resultFailed},
        {"result, room for the fallback", R"({"task":"answer"})", answers, false, resultFailed.size() - 1, encodeFailed},
        {"long reason, room for the fallback", R"({"task":"answer"})", refuses, false, 100, encodeFailed},
        {"appended, room", "", json::object(), true, held.size() + noInput.size(), held + noInput},
        {"appended, cut short", "", json::object(), true, held.size() + noInput.size() - 1, held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << (c.appends ? held : "");
        Invocation invocation{scriptedExecutable(), c.request, c.script};
        invocation.stdoutPath = path;
        invocation.stdoutAppends = c.appends;
        invocation.fileSizeBytes = c.limit;
        const auto result = run(invocation);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.stderrText, "");
        std::ifstream written(path, std::ios::binary);
        std::stringstream contents;
        contents << written.rdbuf();
        EXPECT_EQ(contents.str(), c.written);
    }
    fs::remove(path);
}

}  // namespace
}  // namespace kestrive::testing
