// The model's availability, the gates that run before it, and how each way a generation
// can fail reaches the host.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_kestrive.h"

namespace {

using nlohmann::json;
using kestrive::testing::Run;
using kestrive::testing::runScripted;

json unavailable(const std::string& reason) { return {{"status", "unavailable"}, {"reason", reason}}; }

struct TaskRequest {
    const char* task;
    std::string input;
    json content;  // a reply that builds the task's record, so only the case under test can fail
};

// One well-formed request per task.
const std::vector<TaskRequest>& wellFormedRequests() {
    static const std::vector<TaskRequest> requests = {
        {"segment", R"({"events":[{"app":"Xcode","seconds":120}]})",
         {{"tasks", json::array()},
          {"summary", {{"overview", "o"}, {"primaryFocus", "p"}, {"keyAccomplishments", json::array()}}},
          {"tags", json::array()}}},
        {"arbitrate", R"({"task":"arbitrate","windows":[{"i":0,"line":"Xcode"},{"i":1,"line":"Xcode"}]})",
         {{"merges", {{0, 1}}}}},
        {"name-window", R"({"task":"name-window","digest":{"app":"Mail"}})", {{"name", "n"}, {"category", "c"}}},
        {"day-summary", R"({"task":"day-summary","tasks":[{"name":"n","category":"c","minutes":5}]})",
         {{"overview", "o"}, {"tags", json::array()}}},
        {"answer", R"({"task":"answer","prompt":"q","evidence":"e"})", nullptr},
    };
    return requests;
}

std::size_t sessionCount(const Run& run) { return run.transcript ? (*run.transcript)["sessions"].size() : 0; }

// How the scripted platform fails a generation, and what a guided task reports for it.
struct FailureCase {
    const char* label;
    json script;
    const char* guidedCode;
};

const std::vector<FailureCase>& failureCases() {
    const auto error = [](const char* which) { return json{{"reply", {{"error", which}}}}; };
    static const std::vector<FailureCase> cases = {
        {"exceededContextWindowSize", error("exceededContextWindowSize"), "context-window"},
        {"guardrailViolation", error("guardrailViolation"), "guardrail"},
        {"unsupportedGuide", error("unsupportedGuide"), "unsupported"},
        {"unsupportedLanguageOrLocale", error("unsupportedLanguageOrLocale"), "unsupported"},
        {"decodingFailure", error("decodingFailure"), "decoding-failure"},
        {"rateLimited", error("rateLimited"), "rate-limited"},
        {"refusal", error("refusal"), "refusal"},
        // A generation error the mapping has no name for.
        {"assetsUnavailable", error("assetsUnavailable"), "respond-failed"},
        // Failures that are not generation errors at all.
        {"other", error("other"), "respond-failed"},
        {"no reply scripted", json::object(), "respond-failed"},
        {"model file truncated under the engine", {{"reply", {{"modelFileLost", true}}}}, "respond-failed"},
    };
    return cases;
}

TEST(FailureMapping, EveryGuidedTaskMapsEachGenerationFailureToItsCode) {
    for (const auto& request : wellFormedRequests()) {
        if (std::string(request.task) == "answer") continue;
        auto cases = failureCases();
        // A plain-text reply where a guided one was asked for.
        cases.push_back({"text reply", {{"reply", {{"text", "hello"}}}}, "respond-failed"});
        for (const auto& failure : cases) {
            SCOPED_TRACE(std::string(request.task) + " / " + failure.label);
            const auto run = runScripted(request.input, failure.script);
            EXPECT_EQ(run.reply(), unavailable(failure.guidedCode));
            // The code must come from the generation, not from an earlier gate.
            kestrive::testing::onlyRequest(run);
        }
    }
}

TEST(FailureMapping, AnswerReportsEveryFailureAlike) {
    const auto& answer = wellFormedRequests().back();
    ASSERT_STREQ(answer.task, "answer");
    auto cases = failureCases();
    // A guided reply where plain text was asked for.
    cases.push_back({"content reply", {{"reply", {{"content", {{"text", "hello"}}}}}}, nullptr});
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.label);
        const auto run = runScripted(answer.input, failure.script);
        EXPECT_EQ(run.reply(), unavailable("answer-failed"));
        kestrive::testing::onlyRequest(run);
    }
}

TEST(AvailabilityGate, UnavailableModelIsReportedWithThePlatformReasonAndNoSession) {
    // The reason is passed through untouched, spaces, slash and non-ASCII included.
    const std::string reason = "Apple Intelligence is not enabled / Gerät nicht bereit";
    std::vector<TaskRequest> requests = wellFormedRequests();
    // Segment and answer consult the model before reading anything of the request.
    requests.push_back({"segment", R"({"task":7,"windows":"not a list"})", nullptr});
    requests.push_back({"answer", R"({"task":"answer","prompt":5,"evidence":["x"]})", nullptr});
    for (const auto& request : requests) {
        SCOPED_TRACE(request.input);
        const auto run = runScripted(request.input, json{{"availability", {{"unavailable", reason}}},
                                                         {"reply", {{"content", request.content}}}});
        EXPECT_EQ(run.reply(), unavailable("model-unavailable-" + reason));
        ASSERT_TRUE(run.transcript.has_value());
        EXPECT_EQ((*run.transcript)["availabilityChecks"], 1);
        EXPECT_EQ((*run.transcript)["sessions"], json::array());
    }
}

TEST(AvailabilityGate, MalformedRequestIsBadRequestEvenWhenModelIsUnavailable) {
    const std::vector<std::string> inputs = {
        R"({"task":"arbitrate","windows":[]})",
        // Every element is checked before the model: only the last one is wrong here.
        R"({"task":"arbitrate","windows":[{"i":0,"line":"a"},{"i":0.5,"line":"b"}]})",
        R"({"task":"name-window","digest":"{\"app\":\"Mail\"}"})",
        R"({"task":"name-window"})",
        R"({"task":"day-summary","tasks":[{"name":"a","category":"c","minutes":1},{"name":"b","category":"c","minutes":"5"}]})",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const auto run = runScripted(input, json{{"availability", {{"unavailable", "modelNotReady"}}}});
        EXPECT_EQ(run.reply(), unavailable("bad-request"));
        EXPECT_EQ(sessionCount(run), 0u);
    }
}

TEST(OperatingSystemGate, OldSystemIsReportedBeforeAnythingElseAndNeverTouchesThePlatform) {
    std::vector<std::string> inputs;
    for (const auto& request : wellFormedRequests()) inputs.push_back(request.input);
    inputs.push_back(R"({"task":"arbitrate","windows":"x"})");
    inputs.push_back(R"({"task":"day-summary","tasks":[]})");
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const auto run = runScripted(input, json{{"os", "25.9.9"}, {"availability", {{"unavailable", "x"}}}});
        EXPECT_EQ(run.reply(), unavailable("os-below-macos-26"));
        EXPECT_FALSE(run.transcript.has_value()) << run.transcript->dump();
    }
}

TEST(OperatingSystemGate, VersionsAreComparedAsNumbers) {
    struct Case {
        const char* os;
        bool passes;
    };
    // "9" and "100" catch a comparison of version texts instead of numbers.
    const std::vector<Case> cases = {{"25.99.99", false}, {"9.0.0", false}, {"26.0.0", true}, {"100.0.0", true}};
    const auto& request = wellFormedRequests()[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        const auto run = runScripted(request.input, json{{"os", c.os}, {"reply", {{"content", request.content}}}});
        EXPECT_EQ(run.reply()["status"], c.passes ? "ok" : "unavailable") << run.stdoutText;
        EXPECT_EQ(run.transcript.has_value(), c.passes);
    }
}

}  // namespace
