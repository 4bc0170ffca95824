// Requests of 1 MiB and more are answered from their outline where it tells the answer, without
// building their tree: the same answers, in the same order of checks, as the full path gives a
// small request, and within a few times the request's size in memory.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_kestrive.h"

namespace kestrive::testing {
namespace {

using nlohmann::json;

// This must be no smaller than the size at which the program turns to the outline, or the cases
// below would exercise the full path.
constexpr std::size_t kLarge = std::size_t(1) << 20;

// Both elements are pairs led by a string, so the braces build a JSON object, and comparing it
// with a parsed reply ignores member order.
json unavailable(const std::string& reason) { return {{"status", "unavailable"}, {"reason", reason}}; }

// `item` repeated, comma-separated, until the whole is past `bytes`.
std::string repeated(const std::string& head, const std::string& item, const std::string& tail, std::size_t bytes = kLarge) {
    // The loop tests the size before each append, so the text is at least `bytes` long even before
    // `tail` is added.
    std::string text = head;
    while (text.size() < bytes) text += item + ",";
    // The last comma becomes a space, which JSON allows before "]" or ",": head "[" with item "{}"
    // ends as "{},{} ]". A tail can therefore close the array or start with a comma and one more
    // element.
    text.back() = ' ';
    return text + tail;
}

// About 29,000 copies fill 1 MiB; at 21 bytes a line ("12: Xcode: main.swift") they make a prompt
// of over 600,000 bytes, far past the 100,000 allowed.
const std::string kWindow = R"({"i":12,"line":"Xcode: main.swift"})";
const std::string kTask = R"({"name":"Reply writer","category":"development","minutes":42.5})";
const std::string kEvent = R"({"app":"Xcode","title":"main.swift \u2014 Kestrive","seconds":12.5})";

const json kNamed = {{"reply", {{"content", {{"name", "n"}, {"category", "other"}}}}}};
// json::array() is spelled out because empty braces would not make an array.
const json kMerged = {{"reply", {{"content", {{"merges", json::array()}}}}}};
const json kSummed = {{"reply", {{"content", {{"overview", "o"}, {"tags", json::array()}}}}}};

struct Case {
    const char* what;
    std::string request;
    json script;          // the platform's answers; a bound on prompts of 100,000 bytes is added
    json reply;
    // nullptr leaves the prompt unchecked.
    const char* prompt;   // the prompt the platform was asked, when it was asked
};

TEST(LargeRequest, AnsweredFromItsOutlineAsTheFullPathWould) {
    // Where a key is repeated, the last one counts: the later digest or windows list replaces the
    // long one, and "line":"y" replaces "x". Faulty elements come after the long run of good ones,
    // so bad-request has to win over a prompt that is already too long. For numbers,
    // -9.223372036854775808e18 is exactly -2^63 and still a valid index, while 3.5 is not whole
    // and 1e19 lies beyond 2^63 - 1. Size alone refuses nothing: a megabyte of extra members still
    // yields the short prompt "1: a".
    const std::vector<Case> cases = {
        {"name-window, a digest too long", repeated(R"({"task":"name-window","digest":{"events":[)", kEvent, "]}}"),
         kNamed, unavailable("context-window"), nullptr},
        {"name-window, a digest that is no object", repeated(R"({"task":"name-window","digest":[)", kEvent, "]}"), kNamed,
         unavailable("bad-request"), nullptr},
        {"name-window, a digest hidden by a later one", repeated(R"({"task":"name-window","digest":{"events":[)", kEvent,
                                                                 R"(]},"digest":{"app":"Mail"}})"),
         kNamed, {{"status", "ok"}, {"result", {{"category", "other"}, {"name", "n"}}}}, "WINDOW DIGEST:\n{\"app\":\"Mail\"}"},
        {"arbitrate, windows too long", repeated(R"({"task":"arbitrate","windows":[)", kWindow, "]}"), kMerged,
         unavailable("context-window"), nullptr},
        {"arbitrate, empty objects", repeated(R"({"task":"arbitrate","windows":[)", "{}", "]}"), kMerged,
         unavailable("bad-request"), nullptr},
        {"arbitrate, the last window's index a fraction", repeated(R"({"task":"arbitrate","windows":[)", kWindow,
                                                                   R"(,{"i":3.5,"line":"x"}]})"),
         kMerged, unavailable("bad-request"), nullptr},
        {"arbitrate, an index repeated as a string", repeated(R"({"task":"arbitrate","windows":[)", kWindow,
                                                              R"(,{"i":1,"line":"x","i":"1"}]})"),
         kMerged, unavailable("bad-request"), nullptr},
        {"arbitrate, windows replaced by a short list", repeated(R"({"task":"arbitrate","windows":[)", "{}",
                                                                 R"(],"windows":[{"i":-9.223372036854775808e18,"line":"x","line":"y"}]})"),
         kMerged, {{"status", "ok"}, {"result", {{"merges", json::array()}}}}, "CANDIDATE WINDOWS:\n-9223372036854775808: y"},
        {"arbitrate, extra members past the window", repeated(R"({"task":"arbitrate","windows":[{"i":1,"line":"a","extra":[)",
                                                              kEvent, "]}]}"),
         kMerged, {{"status", "ok"}, {"result", {{"merges", json::array()}}}}, "CANDIDATE WINDOWS:\n1: a"},
        {"day-summary, tasks too long", repeated(R"({"task":"day-summary","tasks":[)", kTask, "]}"), kSummed,
         unavailable("context-window"), nullptr},
        {"day-summary, a duration past the range", repeated(R"({"task":"day-summary","tasks":[)", kTask,
                                                            R"(,{"name":"a","category":"b","minutes":1e19}]})"),
         kSummed, unavailable("bad-request"), nullptr},
        {"day-summary, a task without its category", repeated(R"({"task":"day-summary","tasks":[)", kTask,
                                                              R"(,{"name":"a","category":{},"minutes":1}]})"),
         kSummed, unavailable("bad-request"), nullptr},
        {"answer, evidence too long", R"({"task":"answer","prompt":"?","evidence":")" + std::string(kLarge, 'x') + "\"}",
         {{"reply", {{"text", "t"}}}}, unavailable("answer-failed"), nullptr},
        {"segment, a log too long", repeated(R"({"events":[)", kEvent, "]}"), json::object(), unavailable("context-window"),
         nullptr},
        {"segment named by an unknown task", repeated(R"({"task":"Segment","events":[)", kEvent, "]}"), json::object(),
         unavailable("context-window"), nullptr},
        {"not an object", repeated("[", kEvent, "]"), json::object(), unavailable("no-input"), nullptr},
        {"cut short", repeated(R"({"task":"arbitrate","windows":[)", kWindow, ""), kMerged, unavailable("no-input"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure here ends the whole test, not just this case.
        ASSERT_GE(c.request.size(), kLarge);
        auto script = c.script;
        // The segment cases script nothing else, so this bound is what brings about their
        // context-window.
        script["longestFittingPromptBytes"] = 100'000;
        Invocation invocation{scriptedExecutable(), c.request, script};
        // Ten times the request would not do: only the outline keeps within this.
        invocation.addressSpaceBytes = 64ul << 20;
        const auto result = run(invocation);
        // Memory running out would surface as a code such as no-input or respond-failed, so this
        // comparison also checks the address-space limit wherever another reply is expected.
        EXPECT_EQ(result.reply(), c.reply);
        // Matching the prompt exactly shows that none of the surplus bytes reached the platform.
        if (c.prompt) EXPECT_EQ(onlyRequest(result)["prompt"], c.prompt);
    }
}

// The model gate comes after the task's checks and before the prompt's length.
TEST(LargeRequest, OrderOfChecksHoldsWhateverTheSize) {
    // The scripted cause ends up in the reply's reason, after "model-unavailable-".
    const json unavailableModel = {{"availability", {{"unavailable", "modelNotInstalled"}}},
                                   {"longestFittingPromptBytes", 100'000}};
    const json oldSystem = {{"os", "15.0.0"}, {"longestFittingPromptBytes", 100'000}};
    // Empty objects have neither "i" nor "line", so the task's own checks refuse them.
    const std::string bad = repeated(R"({"task":"arbitrate","windows":[)", "{}", "]}");
    const std::string tooLong = repeated(R"({"task":"arbitrate","windows":[)", kWindow, "]}");
    // Each request here has two grounds for refusal, and the reply shows which is checked first.
    // Together the three give the order: system version, the task's checks, model availability,
    // prompt length.
    EXPECT_EQ(runScripted(bad, unavailableModel).reply(), unavailable("bad-request"));
    EXPECT_EQ(runScripted(tooLong, unavailableModel).reply(), unavailable("model-unavailable-modelNotInstalled"));
    EXPECT_EQ(runScripted(bad, oldSystem).reply(), unavailable("os-below-macos-26"));
}

}  // namespace
}  // namespace kestrive::testing
