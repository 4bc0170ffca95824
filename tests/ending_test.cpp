// A run ended from outside, or by a fault inside, still ends in its one reply line: the failure of
// the stage it was in, exit status 0. And the line reaches the host whole however standard output
// is handed over.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_kestrive.h"

namespace kestrive::testing {
namespace {

using nlohmann::json;

json unavailable(const std::string& reason) { return {{"status", "unavailable"}, {"reason", reason}}; }

struct Stage {
    const char* what;
    std::string request;
    bool stillReading;  // the request is never finished: the signal comes while it is read
    const char* reason;
};

const std::vector<Stage> kStages = {
    {"reading the request", R"({"task":"answer","prompt":)", true, "no-input"},
    {"answer generating", R"({"task":"answer","prompt":"p"})", false, "answer-failed"},
    {"name-window generating", R"({"task":"name-window","digest":{"app":"Mail"}})", false, "respond-failed"},
    {"segment generating", R"({"events":[]})", false, "respond-failed"},
};

Invocation signalled(const Stage& stage, int signal) {
    Invocation invocation{scriptedExecutable(), stage.request, json{{"reply", {{"hang", true}}}}};
    invocation.signal = signal;
    invocation.holdStdinOpen = stage.stillReading;
    const bool reading = stage.stillReading;
    invocation.signalWhen = [reading, signal](pid_t child, const std::filesystem::path& transcript) {
        return reading ? catchesSignal(child, signal) : transcriptHoldsRequest(transcript);
    };
    return invocation;
}

TEST(Ending, SignalThatEndsTheProcessWritesTheFailureOfItsStage) {
    const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGRTMIN};
    for (const auto& stage : kStages) {
        SCOPED_TRACE(stage.what);
        // Every stage takes the host's usual signal; the others are spread over the stages.
        std::vector<int> sent = {SIGTERM};
        for (std::size_t i = &stage - kStages.data(); i < signals.size(); i += kStages.size())
            if (signals[i] != SIGTERM) sent.push_back(signals[i]);
        for (const int signal : sent) {
            SCOPED_TRACE(signal);
            const auto result = run(signalled(stage, signal));
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.reply(), unavailable(stage.reason));
        }
    }
}

// A signal that comes while the process starts up, before main() has handlers, is held until
// they stand and then answered: the line of reading, though the whole request is there to answer.
// Many times over, so that an answer that raced the run (the signal let through only once the run
// had begun) would show.
TEST(Ending, SignalThatCameDuringStartUpIsAnsweredOnceHandlersStand) {
    for (const int signal : {SIGTERM, SIGINT, SIGRTMIN}) {
        SCOPED_TRACE(signal);
        for (int attempt = 0; attempt < (signal == SIGTERM ? 50 : 10); ++attempt) {
            Invocation invocation{scriptedExecutable(), R"({"task":"answer"})", json{{"reply", {{"text", "too late"}}}}};
            invocation.pendingSignals = {signal};
            const auto result = run(invocation);
            ASSERT_EQ(result.signal, 0) << "attempt " << attempt << ": ended with no line";
            ASSERT_EQ(result.reply(), unavailable("no-input")) << "attempt " << attempt;
        }
    }
}

// Whichever system call of start-up a signal comes at, from the program's first on (the entry's
// own hold), it is held and then answered with the line of reading, the whole request there to
// answer: one that came before the hold, while glibc started up, ended the process with no line.
TEST(Ending, SignalAtAnySystemCallOfStartUpIsAnswered) {
    for (const int signal : {SIGTERM, SIGRTMIN}) {
        const Invocation invocation{scriptedExecutable(), R"({"task":"answer"})", json{{"reply", {{"text", "too late"}}}}};
        const auto runs = runSignalledAtEachStartUpCall(invocation, signal);
        // glibc's start-up alone makes a dozen calls, main() one or two for each signal it answers.
        EXPECT_GT(runs.size(), 50u);
        for (std::size_t call = 0; call < runs.size(); ++call) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " at system call " + std::to_string(call + 1));
            ASSERT_EQ(runs[call].signal, 0) << "ended with no line";
            ASSERT_EQ(runs[call].reply(), unavailable("no-input"));
        }
    }
}

// What the host started us with ignored stays ignored: the request is answered as if no signal
// had come. Sent once the handlers stand, while the request is still being read.
TEST(Ending, SignalTheHostIgnoresIsIgnored) {
    for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal);
        Invocation invocation{scriptedExecutable(), R"({"task":"answer"})", json{{"reply", {{"text", "kept"}}}}};
        invocation.ignoredSignals = {signal};
        invocation.signal = signal;
        invocation.holdStdinOpen = true;
        // SIGUSR1 is caught whenever handlers stand: the ignored one is never. Not at the first
        // look, which comes before the request is written: the whole request is there to answer.
        invocation.signalWhen = [looked = false](pid_t child, const std::filesystem::path&) mutable {
            return std::exchange(looked, true) && catchesSignal(child, SIGUSR1);
        };
        const auto result = run(invocation);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.reply(), (json{{"status", "ok"}, {"result", "kept"}}));
    }
}

// The test builds say on standard error that a fault, not the run, wrote the line: a defect is
// answered for the host's sake but must not pass a test.
TEST(Ending, FaultIsAnsweredAndTheTestBuildSaysSo) {
    for (const char* fault : {"abort", "stack"}) {
        SCOPED_TRACE(fault);
        const auto result = runScripted(R"({"task":"name-window","digest":{}})", json{{"reply", {{"fault", fault}}}});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.stdoutText, R"({"status":"unavailable","reason":"respond-failed"})" "\n");
        EXPECT_EQ(result.stderrText, "kestrive: a fault signal wrote the reply\n");
    }
}

// A non-blocking standard input with nothing in it yet is waited on, however late the request
// comes; one that ends with nothing is still no-input, not a wait forever.
TEST(Ending, NonBlockingStandardInputWaitsForTheRequest) {
    const struct {
        const char* what;
        std::string input;
        json reply;
    } cases[] = {
        {"a request written late", R"({"task":"answer"})", {{"status", "ok"}, {"result", "late"}}},
        {"closed late with nothing written", "", unavailable("no-input")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Invocation invocation{scriptedExecutable(), c.input, json{{"reply", {{"text", "late"}}}}};
        invocation.stdinNonBlocking = true;
        invocation.inputDelay = std::chrono::milliseconds(100);
        EXPECT_EQ(run(invocation).reply(), c.reply);
    }
}

TEST(Ending, NonBlockingStandardOutputGetsTheWholeLine) {
    for (const std::size_t size : {std::size_t(10), std::size_t(1) << 20}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'x');
        Invocation invocation{scriptedExecutable(), R"({"task":"answer"})", json{{"reply", {{"text", text}}}}};
        invocation.stdoutNonBlocking = true;
        EXPECT_EQ(run(invocation).reply(), (json{{"status", "ok"}, {"result", text}}));
    }
}

}  // namespace
}  // namespace kestrive::testing
