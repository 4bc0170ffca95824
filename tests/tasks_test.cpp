// The five tasks as the model sees them (instructions, prompt, options, schema) and as
// the host sees them (result shape, rejected requests).

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_kestrive.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using kestrive::testing::onlyRequest;
using kestrive::testing::Run;
using kestrive::testing::runScripted;

// Runs the scripted executable once per case and checks both ends of the exchange: the transcript
// shows what the model was sent, and the reply line shows what the host gets back. Accepted
// requests go through `ask`, which insists on exactly one model request and unpacks it; refused
// ones go through `expectBadRequest`, which insists that no session was opened. The small builders
// make the scripts and the expected replies, and the sample records are the least content each
// guided task turns into a good result. Those samples are shared and constant, so a test that
// needs a broken one changes a copy.
json ok(const json& result) { return {{"status", "ok"}, {"result", result}}; }
// The failure reply carries a reason and no result. Tests compare replies as whole objects, so a
// stray extra member fails them too.
json unavailable(const std::string& reason) { return {{"status", "unavailable"}, {"reason", reason}}; }
// Scripts a structured reply for the guided tasks. The answer task takes a `text` reply instead,
// which its tests write inline.
json content(const json& value) { return {{"reply", {{"content", value}}}}; }

// What the model was asked in a run that must have made exactly one request.
struct Asked {
    json reply;
    // Stays empty when the transcript holds no session, so a later comparison fails instead of
    // reading a missing value.
    std::string instructions;
    std::string prompt;
    json request;  // the transcript's request: prompt, schema, options
};

// Runs one request against a scripted model and gathers both views of it. Because `onlyRequest`
// checks for a single request, this suits accepted requests and replies that fail after
// generation, but not requests refused up front.
Asked ask(const std::string& input, const json& script) {
    const auto run = runScripted(input, script);
    // The request is copied out of `run`, which is local, and converted from ordered to plain JSON
    // so that comparisons with expected values ignore key order. The two empty texts are filled in
    // below.
    Asked asked{run.reply(), "", "", json(onlyRequest(run))};
    // The transcript is absent when the platform was never touched, and a constant JSON array must
    // not be indexed past its end, so both are ruled out before the first session is read.
    if (run.transcript && !(*run.transcript)["sessions"].empty()) {
        const auto& session = (*run.transcript)["sessions"][0];
        // Holds for all five tasks, since each accepted request in these tests passes through
        // here: the session is opened with an empty tool list, not a missing or null one.
        EXPECT_EQ(session["tools"], ordered_json::array());
        asked.instructions = session["instructions"].get<std::string>();
    }
    // Looking first matters: indexing a missing key on this non-constant object would insert a
    // null, and reading that as text would throw.
    if (asked.request.contains("prompt")) asked.prompt = asked.request["prompt"].get<std::string>();
    return asked;
}

// An absent transcript counts as zero sessions, so a request refused before the platform is
// touched and a transcript with an empty session list look the same.
std::size_t sessionCount(const Run& run) { return run.transcript ? (*run.transcript)["sessions"].size() : 0; }

// The text after `prefix`, failing when the prompt does not start with it.
std::string after(const std::string& prompt, const std::string& prefix) {
    // `substr` shortens its length to what is there, so a prompt shorter than the prefix shows up
    // as a mismatch. The check does not stop the test, which is why the next line guards the
    // length itself: `substr` throws when its start lies past the end.
    EXPECT_EQ(prompt.substr(0, prefix.size()), prefix);
    return prompt.size() < prefix.size() ? std::string() : prompt.substr(prefix.size());
}

// Checks that `text` is `expected` written as compact JSON with every solidus escaped.
// Key order is the writer's choice, so the text is re-written in its own order.
void expectCompactJson(const std::string& text, const json& expected) {
    // With exceptions turned off, bad JSON gives a discarded value rather than a throw. Ordered
    // JSON remembers the key order of the text, which the rewrite below depends on.
    const auto parsed = ordered_json::parse(text, nullptr, false);
    // Leaves this helper at once on bad JSON, as there would be nothing meaningful to compare or
    // rewrite. The calling test carries on.
    ASSERT_FALSE(parsed.is_discarded()) << text;
    // Converting to plain JSON drops the key order, so this compares content alone; the form is
    // checked at the end.
    EXPECT_EQ(json(parsed), expected);
    std::string rewritten;
    for (const char c : parsed.dump()) {
        if (c == '/') rewritten += '\\';
        rewritten += c;
    }
    // Comparing the texts byte for byte catches what parsing hides, such as added spaces or an
    // unescaped solidus.
    EXPECT_EQ(text, rewritten);
}

// Expects each input to be refused before the model is involved. `goodContent` must be content the
// task would accept; otherwise a request wrongly let through could fail for another reason and
// blur the result.
void expectBadRequest(const std::vector<std::string>& inputs, const json& goodContent) {
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        // The model would answer well, so only the request itself can be refused.
        const auto run = runScripted(input, content(goodContent));
        EXPECT_EQ(run.reply(), unavailable("bad-request"));
        // The reply alone would not show when the refusal came. Zero sessions proves the input was
        // checked before one was opened.
        EXPECT_EQ(sessionCount(run), 0u);
    }
}

// Holds no `timeBreakdown`, although the host's result has a `time_breakdown`; the segment tests
// show that it comes out empty regardless.
const json segmentation = {
    {"tasks", json::array()},
    {"summary", {{"overview", "o"}, {"primaryFocus", "p"}, {"keyAccomplishments", json::array()}}},
    {"tags", json::array()},
};
const json merges = {{"merges", json::array()}};
// The category is deliberately plain text outside the list named in the instructions, which is
// still accepted.
const json windowName = {{"name", "n"}, {"category", "c"}};
const json daySummary = {{"overview", "o"}, {"tags", json::array()}};

// Compared byte for byte, so the space at the end of each joined piece counts. The `index: digest`
// form it describes has to match the lines the arbitrate prompt really lists.
const std::string arbitrateInstructions =
    "You are reviewing candidate activity windows from a screen recording, listed one per line as \"index: "
    "digest\". Adjacent windows that belong to the same unit of work should be merged. Return groups of contiguous "
    "window indices to merge, each group in ascending order; return no groups if every boundary is a genuine task "
    "switch.";
// The category list also appears in the schema description of `GenWindowName`, checked separately
// below, so a new category means changing both expectations.
const std::string nameWindowInstructions =
    "You are naming one window of computer activity from a screen recording. From the digest, give the task a "
    "2-3 word name capturing the user's intent (not the app name) and a category: development, communication, "
    "research, admin, creative, or other.";
const std::string daySummaryInstructions =
    "You are summarizing a day of computer activity. Given the tasks the user performed with their categories and "
    "durations, write a 1-2 sentence overview of the session and 3-8 lowercase-hyphenated tags.";

// Counts occurrences, moving on one byte after each match, so overlapping ones count too: `aa` is
// found twice in `aaa`.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Checks one accepted request per task. A change to any instruction text has to be matched here by
// its byte count, and by the exact text or the landmarks.
TEST(SessionSettings, EachTaskHasItsInstructionsAndOptions) {
    struct Case {
        const char* task;
        std::string input;
        json script;
        // Bytes of UTF-8, not characters: an em dash adds three.
        std::size_t instructionBytes;
        std::string exactInstructions;  // empty: checked by length and landmarks only
        // Read only when `exactInstructions` is empty; the rows with an exact text leave both
        // blank.
        std::string opening, closing;
        // Like the landmarks, compared only for the instructions that are not spelled out in full.
        std::size_t emDashes;
        json options;
        // Whether the reply is bound to a schema. It drives two checks: the schema is present, and
        // it is also included in the prompt.
        bool guided;
    };
    // Shared by arbitrate and day-summary. The nulls are part of the expectation: the transcript
    // must list an unset option as null, not leave it out.
    const json guided512 = {{"sampling", nullptr}, {"temperature", 0.1}, {"maximumResponseTokens", 512}};
    // The segment row sends a bare `{}`, so it also shows that a request without a `task` is
    // handled as segmentation. Answer is the one unguided row and the one with a temperature of
    // 0.2.
    const std::vector<Case> cases = {
        {"segment", "{}", content(segmentation), 729, "",
         "You are a productivity analyst examining a computer activity timeline",
         "3-8 lowercase-hyphenated tags for the whole session.", 1,
         {{"sampling", nullptr}, {"temperature", 0.1}, {"maximumResponseTokens", nullptr}}, true},
        {"answer", R"({"task":"answer"})", {{"reply", {{"text", "t"}}}}, 1114, "",
         "You are answering a question about the user's own recorded computer activity",
         "Keep the answer concise.", 2,
         {{"sampling", nullptr}, {"temperature", 0.2}, {"maximumResponseTokens", nullptr}}, false},
        {"arbitrate", R"({"task":"arbitrate","windows":[{"i":1,"line":"x"}]})", content(merges), 326,
         arbitrateInstructions, "", "", 0, guided512, true},
        {"name-window", R"({"task":"name-window","digest":{}})", content(windowName), 246, nameWindowInstructions,
         "", "", 0, {{"sampling", nullptr}, {"temperature", 0.1}, {"maximumResponseTokens", 256}}, true},
        {"day-summary", R"({"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":1}]})",
         content(daySummary), 199, daySummaryInstructions, "", "", 0, guided512, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        const auto asked = ask(c.input, c.script);
        EXPECT_EQ(asked.reply["status"], "ok") << asked.reply.dump();
        EXPECT_EQ(asked.instructions.size(), c.instructionBytes);
        if (c.exactInstructions.empty()) {
            // Searching backwards from position 0 can match only at the very start, so a result of
            // 0 means the text begins with `opening`.
            EXPECT_EQ(asked.instructions.rfind(c.opening, 0), 0u);
            EXPECT_TRUE(asked.instructions.ends_with(c.closing));
            // Catches a change the byte count misses: swapping an em dash for `---` keeps the
            // length at three bytes but lowers this count.
            EXPECT_EQ(count(asked.instructions, "\u2014"), c.emDashes);
        } else {
            EXPECT_EQ(asked.instructions, c.exactInstructions);
        }
        EXPECT_EQ(asked.request["options"], c.options);
        EXPECT_EQ(asked.request["includeSchemaInPrompt"], c.guided);
        // The schema of an unguided request is expected to be null. Both sides are booleans, so
        // one line covers the guided and the unguided rows.
        EXPECT_EQ(asked.request["schema"].is_null(), !c.guided);
    }
}

// Compares entire schemas, so an added, missing or reworded member fails. Member order is free,
// but the names in `required` are an array and must come in the order given.
TEST(Schemas, SmallTasksRenderTheirWholeSchema) {
    struct Case {
        const char* task;
        std::string input;
        json content;
        const char* schema;
    };
    const std::vector<Case> cases = {
        {"arbitrate", R"({"task":"arbitrate","windows":[{"i":1,"line":"x"}]})", merges, R"({
            "title": "GenMerges", "type": "object",
            "properties": {"merges": {
                "type": "array",
                "description": "Groups of contiguous window indices to merge into one task; empty when every boundary is a real task switch",
                "items": {"type": "array", "items": {"type": "integer"}},
                "maxItems": 24}},
            "required": ["merges"], "additionalProperties": false})"},
        {"name-window", R"({"task":"name-window","digest":{}})", windowName, R"({
            "title": "GenWindowName", "type": "object",
            "properties": {
                "name": {"type": "string", "description": "2-3 word task name capturing intent, not the app"},
                "category": {"type": "string",
                             "description": "One of: development, communication, research, admin, creative, other"}},
            "required": ["name", "category"], "additionalProperties": false})"},
        {"day-summary", R"({"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":1}]})", daySummary,
         R"({
            "title": "GenDaySummary", "type": "object",
            "properties": {
                "overview": {"type": "string", "description": "1-2 sentence overview of what the user accomplished"},
                "tags": {"type": "array", "description": "3-8 lowercase-hyphenated session tags",
                         "items": {"type": "string"}, "maxItems": 8}},
            "required": ["overview", "tags"], "additionalProperties": false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        // The sample content is there so the run completes; the schema under test is read from the
        // request, not from the reply.
        EXPECT_EQ(ask(c.input, content(c.content)).request["schema"], json::parse(c.schema));
    }
}

TEST(Schemas, SegmentationNestsTaskAndSummaryRecords) {
    // Taken as a copy on purpose: `ask` returns a temporary that is gone after this statement, so
    // a reference into it would dangle.
    const auto schema = ask("{}", content(segmentation)).request["schema"];
    EXPECT_EQ(schema["title"], "GenSegmentation");
    EXPECT_EQ(schema["required"], json::parse(R"(["tasks","summary","tags"])"));
    EXPECT_EQ(schema["additionalProperties"], false);

    const auto& tasks = schema["properties"]["tasks"];
    EXPECT_EQ(tasks["type"], "array");
    EXPECT_EQ(tasks["description"], "The distinct tasks performed, covering the whole session");
    // The number of tasks has no cap, whereas merges are held to 24 and the day summary's tags to
    // 8.
    EXPECT_FALSE(tasks.contains("maxItems"));
    EXPECT_EQ(tasks["items"]["title"], "GenTask");
    EXPECT_EQ(tasks["items"]["required"],
              json::parse(R"(["startTime","endTime","name","description","category","appsUsed","confidence"])"));
    // Comparing the whole object means an eighth property would fail here, not just a change to
    // one of the seven.
    EXPECT_EQ(tasks["items"]["properties"], json::parse(R"({
        "startTime": {"type": "string", "description": "Relative start time as H:MM:SS, e.g. 0:02:00"},
        "endTime": {"type": "string", "description": "Relative end time as H:MM:SS"},
        "name": {"type": "string", "description": "2-3 word task name capturing intent, not the app"},
        "description": {"type": "string", "description": "3-5 sentence description of what was worked on"},
        "category": {"type": "string", "description": "One of: development, communication, research, admin, creative, other"},
        "appsUsed": {"type": "array", "description": "Apps involved in this task", "items": {"type": "string"}},
        "confidence": {"type": "string", "description": "One of: high, medium, low"}})"));

    // The summary property carries no description of its own.
    EXPECT_EQ(schema["properties"]["summary"], json::parse(R"({
        "title": "GenSummary", "type": "object",
        "properties": {
            "overview": {"type": "string", "description": "4-6 sentence overview of what the user accomplished"},
            "primaryFocus": {"type": "string", "description": "The main category of work"},
            "keyAccomplishments": {"type": "array", "description": "2-4 specific things completed",
                                   "items": {"type": "string"}}},
        "required": ["overview", "primaryFocus", "keyAccomplishments"], "additionalProperties": false})"));

    // Unlike the day summary, segmentation does not cap its tags.
    EXPECT_EQ(schema["properties"]["tags"], json::parse(R"(
        {"type": "array", "description": "3-8 lowercase-hyphenated session tags", "items": {"type": "string"}})"));
}

// The log is the complete request, its own `task` member included, rather than the `events` list
// alone.
TEST(Segment, PromptIsTheWholeRequestAsCompactJson) {
    // Mixes spaces, line breaks, solidi, nesting, null, a boolean, a negative number and empty
    // containers, so that each has to survive the rewrite to compact form.
    const std::string input = R"({"task":"segment", "events": [ {"app":"Safari","title":"https://example.com/a/b",
        "seconds":12.5,"focus":true,"tab":null}, {"app":"Xcode","nested":{"path":"/tmp/x","list":[1,-2,"3"]}} ],
        "empty":{},"none":[]})";
    const auto asked = ask(input, content(segmentation));
    expectCompactJson(after(asked.prompt, "ACTIVITY LOG:\n"), json::parse(input));
    // With the smallest request the prompt can be compared directly, which pins the heading and
    // shows that nothing follows the JSON.
    EXPECT_EQ(ask("{}", content(segmentation)).prompt, "ACTIVITY LOG:\n{}");
}

// The log is the host's own: a number no double holds is no reason to refuse it, and goes
// into the prompt as written; doubles are written as the host's writer shows them.
TEST(Segment, NumbersAreWrittenAsTheHostWroteThem) {
    // `1e400` overflows a double and `long` has 30 digits, so both must be kept as text. `max` is
    // 2^64 - 1, the largest unsigned 64-bit value, and must not pass through a double, which would
    // round it up.
    const auto asked = ask(R"({"big":1e400,"long":-123456789012345678901234567890,"whole":100000.0,"small":0.0001,)"
                           R"("half":1.5,"huge":1e300,"tiny":1.5e-7,"max":18446744073709551615,)"
                           R"("edge":-9.223372036854775808e18})",
                           content(segmentation));
    // An exact text, so it fixes key order as well: the input begins `big`, `long`, `whole`, and
    // the prompt lists the keys alphabetically. Among the doubles, `100000.0` loses its fraction,
    // `1e300` gains a plus sign and `1.5e-7` becomes `1.5e-07`.
    EXPECT_EQ(asked.prompt, "ACTIVITY LOG:\n{\"big\":1e400,\"edge\":-9.223372036854775808e18,\"half\":1.5,\"huge\":1e+300,"
                            "\"long\":-123456789012345678901234567890,\"max\":18446744073709551615,"
                            "\"small\":0.0001,\"tiny\":1.5e-07,\"whole\":100000}");
    EXPECT_EQ(asked.reply["status"], "ok");
}

// Covers two separate rules: keys change from the model's camel case to the host's underscored
// names, while values pass through unjudged, such as the end time `9:99:99` or the category
// `mystery`.
TEST(Segment, ResultKeepsGeneratedValuesUnderHostKeys) {
    // Twelve tags, more than the 3-8 the model is asked for; all twelve are expected back, in
    // order.
    const json tags = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    const json generated = {
        {"tasks",
         {{{"startTime", "0:00:00"}, {"endTime", "abc"}, {"name", "Fix the build"}, {"description", "Édition — ok"},
           {"category", "development"}, {"appsUsed", {"Xcode", "Terminal"}}, {"confidence", "very high"},
           {"extra", 1}},
          {{"startTime", ""}, {"endTime", "9:99:99"}, {"name", "Mail"}, {"description", ""}, {"category", "mystery"},
           {"appsUsed", json::array()}, {"confidence", "low"}}}},
        {"summary",
         {{"overview", "o"}, {"primaryFocus", "development"}, {"keyAccomplishments", {"shipped"}},
          {"timeBreakdown", {{"development", 10}}}}},
        {"tags", tags},
        {"unasked", true},
    };
    // The members `extra`, `timeBreakdown` and `unasked` are generated but not passed on.
    // `time_breakdown` is therefore empty even though the model offered `{"development": 10}`.
    EXPECT_EQ(ask("{}", content(generated)).reply, ok(json::parse(R"({
        "tasks": [
            {"start_time": "0:00:00", "end_time": "abc", "name": "Fix the build", "description": "Édition — ok",
             "category": "development", "apps_used": ["Xcode", "Terminal"], "confidence": "very high"},
            {"start_time": "", "end_time": "9:99:99", "name": "Mail", "description": "", "category": "mystery",
             "apps_used": [], "confidence": "low"}],
        "summary": {"overview": "o", "primary_focus": "development", "time_breakdown": {},
                    "key_accomplishments": ["shipped"]},
        "tags": ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"]})")));

    // Empty lists stay in the result as empty lists; they are neither dropped nor turned into
    // null.
    EXPECT_EQ(ask("{}", content(segmentation)).reply, ok(json::parse(R"({
        "tasks": [], "summary": {"overview": "o", "primary_focus": "p", "time_breakdown": {}, "key_accomplishments": []},
        "tags": []})")));
}

// These requests are valid and the model does answer; the failure comes from turning its content
// into the task's record. That separates this reason from `bad-request`, where no session is
// opened.
TEST(ResultShaping, ContentThatDoesNotBuildTheRecordIsADecodingFailure) {
    const json task = {{"startTime", "0:00:00"}, {"endTime", "0:01:00"}, {"name", "n"}, {"description", "d"},
                       {"category", "c"}, {"appsUsed", json::array()}, {"confidence", "high"}};
    // Puts the faulty task after a sound one, so a decoder that looked at the first element alone
    // would be caught.
    const auto withTask = [&](const json& second) {
        auto value = segmentation;
        value["tasks"] = {task, second};
        return value;
    };
    auto noEndTime = task;
    noEndTime.erase("endTime");
    auto numericConfidence = task;
    numericConfidence["confidence"] = 0.9;
    auto appNumber = task;
    appNumber["appsUsed"] = {"Xcode", 3};
    auto noFocus = segmentation;
    noFocus["summary"].erase("primaryFocus");
    auto tagsText = segmentation;
    tagsText["tags"] = "a, b";
    auto tasksObject = segmentation;
    // A single task where a list is expected; it is not to be taken as a list of one.
    tasksObject["tasks"] = task;

    const std::string segment = "{}";
    const std::string arbitrate = R"({"task":"arbitrate","windows":[{"i":1,"line":"x"}]})";
    const std::string nameWindow = R"({"task":"name-window","digest":{}})";
    const std::string day = R"({"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":1}]})";
    struct Case {
        const char* what;
        // A reference to one of the four texts above, which outlive the table. A literal written
        // in a row would bind to a temporary that is gone before the loop runs.
        const std::string& input;
        json content;
    };
    const std::vector<Case> cases = {
        {"second task lacks endTime", segment, withTask(noEndTime)},
        {"confidence is a number", segment, withTask(numericConfidence)},
        {"an app is a number", segment, withTask(appNumber)},
        {"summary lacks primaryFocus", segment, noFocus},
        {"tags is a text", segment, tagsText},
        {"tasks is one object", segment, tasksObject},
        {"content is an array", segment, json::array()},
        {"content is null", segment, nullptr},
        {"merges missing", arbitrate, json::object()},
        {"group is a number", arbitrate, {{"merges", {1, 2}}}},
        {"index is a text", arbitrate, {{"merges", {{"1", "2"}}}}},
        {"category missing", nameWindow, {{"name", "n"}}},
        {"name is a number", nameWindow, {{"name", 1}, {"category", "c"}}},
        {"overview missing", day, {{"tags", json::array()}}},
        {"tags is a text", day, {{"overview", "o"}, {"tags", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `ask` also confirms that one request was made, so a malformed answer is reported
        // straight away rather than tried again.
        EXPECT_EQ(ask(c.input, content(c.content)).reply, unavailable("decoding-failure"));
    }
}

// Indices have to be read from their digits. A double cannot hold 9223372036854775807 and rounds
// it up to 9223372036854775808, which is out of range, yet the spelling `9.223372036854775807E+18`
// must be accepted exactly.
TEST(Arbitrate, PromptListsEveryWindowAsIndexAndLine) {
    // 3.0, 1e2 and -0.0 are whole numbers written as integers; lines are inserted unchanged,
    // embedded newlines included, with order and duplicates kept.
    const auto asked = ask(R"({"task":"arbitrate","windows":[
        {"i":3.0,"line":"Xcode — main.swift"},
        {"i":-2,"line":"Mail\ninbox\n"},
        {"i":3,"line":"Xcode — main.swift"},
        {"i":-9223372036854775808,"line":""},
        {"i":1e2,"line":"a: b","extra":[1]},
        {"i":-0.0,"line":"z"},
        {"i":-9223372036854775808.0,"line":"edge"},
        {"i":-9.223372036854775808e18,"line":"edge"},
        {"i":-92233720368547758080e-1,"line":"edge"},
        {"i":9223372036854775807.000,"line":"edge"},
        {"i":9.223372036854775807E+18,"line":"edge"}]})",
                           content(merges));
    // Lines are joined by newlines with none at the end. A line that ends in its own newline
    // therefore leaves a blank line after it, as after `inbox`, and an empty line leaves the index
    // with its colon and space.
    EXPECT_EQ(asked.prompt,
              "CANDIDATE WINDOWS:\n3: Xcode — main.swift\n-2: Mail\ninbox\n\n3: Xcode — main.swift\n"
              "-9223372036854775808: \n100: a: b\n0: z\n-9223372036854775808: edge\n-9223372036854775808: edge\n"
              "-9223372036854775808: edge\n9223372036854775807: edge\n9223372036854775807: edge");
}

TEST(Arbitrate, MergesComeBackUnchanged) {
    // The first value has a descending group, overlapping groups and indices that the one-window
    // request never listed. None of this is sorted, merged or checked against the windows.
    for (const char* generated : {R"([[3,2],[1,2,3],[2,3]])", R"([])", R"([[],[7]])"}) {
        SCOPED_TRACE(generated);
        const json value = {{"merges", json::parse(generated)}};
        EXPECT_EQ(ask(R"({"task":"arbitrate","windows":[{"i":1,"line":"x"}]})", content(value)).reply, ok(value));
    }
}

TEST(Arbitrate, MalformedWindowsAreBadRequest) {
    std::vector<std::string> inputs = {
        R"({"task":"arbitrate"})",
        R"({"task":"arbitrate","windows":null})",
        R"({"task":"arbitrate","windows":"x"})",
        R"({"task":"arbitrate","windows":{"i":1,"line":"x"}})",
        R"({"task":"arbitrate","windows":[]})",
        R"({"task":"arbitrate","windows":[1]})",
        R"({"task":"arbitrate","windows":[null]})",
        R"({"task":"arbitrate","windows":[[1,"x"]]})",
        R"({"task":"arbitrate","windows":[{"line":"x"}]})",
        R"({"task":"arbitrate","windows":[{"i":1}]})",
        R"({"task":"arbitrate","windows":[{"i":1,"line":5}]})",
        R"({"task":"arbitrate","windows":[{"i":1,"line":null}]})",
        R"({"task":"arbitrate","windows":[{"i":1,"line":"a"},7]})",
        R"({"task":"arbitrate","windows":[{"i":1,"line":"a"},{"i":2}]})",
    };
    // Numbers beyond every number type, or just past the signed 64-bit range on either side.
    for (const char* index : {"3.5", "\"3\"", "null", "true", "1e19", "-1e19", "9223372036854775808", "1e400",
                              "-1e400", "-9223372036854775809", "-9223372036854775809.0",
                              "123456789012345678901234567890", "-9223372036854775808.5", "9223372036854775807.5",
                              "9223372036854775808.0", "9.223372036854775808e18", "-9.2233720368547758081e18",
                              "-9223372036854775808.000000000000000000001"})
        inputs.push_back(R"({"task":"arbitrate","windows":[{"i":)" + std::string(index) + R"(,"line":"x"}]})");
    // A fraction is refused here, not cut off as it is for minutes, so `-9223372036854775808.5`
    // fails although its whole part fits. The last index differs from the minimum by a fraction
    // that a double would lose, so it too must be judged by its digits.
    expectBadRequest(inputs, merges);
}

TEST(NameWindow, PromptIsTheDigestAsCompactJson) {
    const json digest = json::parse(R"({"app":"Safari","url":"https://a.example/c?d=1","keys":[1,2.5,null,{"x":"y"}],
                                        "seconds":30})");
    // `other` sits beside the digest to show that just the digest is sent, unlike segmentation,
    // which sends the complete request.
    const json request = {{"task", "name-window"}, {"digest", digest}, {"other", "not in the prompt"}};
    expectCompactJson(after(ask(request.dump(), content(windowName)).prompt, "WINDOW DIGEST:\n"), digest);
    EXPECT_EQ(ask(R"({"task":"name-window","digest":{}})", content(windowName)).prompt, "WINDOW DIGEST:\n{}");
}

TEST(NameWindow, NameAndCategoryComeBackUnchanged) {
    // The category is not on the list given to the model and is still returned as it is; `extra`
    // is dropped.
    const json generated = {{"name", "Inbox — triage"}, {"category", "not-on-the-list"}, {"extra", 1}};
    EXPECT_EQ(ask(R"({"task":"name-window","digest":{"a":1}})", content(generated)).reply,
              ok({{"name", "Inbox — triage"}, {"category", "not-on-the-list"}}));
}

TEST(NameWindow, DigestMustBeAnObject) {
    // JSON text inside a string does not count as an object, and keys are case-sensitive, so
    // `Digest` is the same as no digest. An empty object is valid, as the prompt test above shows.
    expectBadRequest(
                     {
                         R"({"task":"name-window"})",
                         R"({"task":"name-window","digest":"{\"app\":\"Mail\"}"})",
                         R"({"task":"name-window","digest":[]})",
                         R"({"task":"name-window","digest":null})",
                         R"({"task":"name-window","digest":5})",
                         R"({"task":"name-window","Digest":{}})",
                     },
                     windowName);
}

TEST(DaySummary, PromptListsTasksWithWholeMinutes) {
    // Minutes are cut toward zero, so -3.7 is -3 and -0.5 is 0.
    const auto asked = ask(R"({"task":"day-summary","tasks":[
        {"name":"Code review","category":"development","minutes":42.9},
        {"name":"Lunch [break]","category":"other","minutes":0.5,"extra":1},
        {"name":"Refund","category":"admin","minutes":-3.7},
        {"name":"Blip","category":"","minutes":-0.5},
        {"name":"Deep work","category":"development","minutes":90},
        {"name":"Käse — Rechnung","category":"admin","minutes":1e2},
        {"name":"Edge","category":"a","minutes":-9223372036854775808.9},
        {"name":"Edge","category":"a","minutes":-9.2233720368547758089e18},
        {"name":"Edge","category":"a","minutes":9223372036854775807.9}]})",
                           content(daySummary));
    // The fraction is cut before the range is checked, so `-9223372036854775808.9` still fits as
    // the minimum. `-0.5` prints as `0`, without a sign. Names and categories go in unescaped:
    // brackets in a name stay, and an empty category leaves `[]`.
    EXPECT_EQ(asked.prompt,
              "TASKS PERFORMED:\n"
              "- Code review [development] 42 min\n"
              "- Lunch [break] [other] 0 min\n"
              "- Refund [admin] -3 min\n"
              "- Blip [] 0 min\n"
              "- Deep work [development] 90 min\n"
              "- Käse — Rechnung [admin] 100 min\n"
              "- Edge [a] -9223372036854775808 min\n"
              "- Edge [a] -9223372036854775808 min\n"
              "- Edge [a] 9223372036854775807 min");
}

TEST(DaySummary, OverviewAndTagsComeBackUnchanged) {
    // The schema caps tags at 8, but these twelve are all expected back, so the cap guides
    // generation and is not applied again to the result.
    const json tags = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    // The leading space and trailing newline must survive, as the overview is not trimmed.
    const json generated = {{"overview", " Busy day.\n"}, {"tags", tags}, {"extra", 1}};
    EXPECT_EQ(ask(R"({"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":1}]})", content(generated))
                  .reply,
              ok({{"overview", " Busy day.\n"}, {"tags", tags}}));
}

TEST(DaySummary, MalformedTasksAreBadRequest) {
    const std::string good = R"({"name":"a","category":"b","minutes":1})";
    // Pastes the list in as raw text, which allows values of the wrong type and numbers that a
    // JSON object could not carry exactly.
    const auto request = [](const std::string& tasks) { return R"({"task":"day-summary","tasks":)" + tasks + "}"; };
    std::vector<std::string> inputs = {
        R"({"task":"day-summary"})",
        request("null"),
        request("\"a\""),
        request(good),
        request("[]"),
        request("[1]"),
        request("[" + good + ",[]]"),
        request(R"([{"category":"b","minutes":1}])"),
        request(R"([{"name":5,"category":"b","minutes":1}])"),
        request(R"([{"name":"a","minutes":1}])"),
        request(R"([{"name":"a","category":null,"minutes":1}])"),
        request(R"([{"name":"a","category":"b"}])"),
    };
    // The range limit applies after the fraction is cut. `92233720368547758080e-1` is
    // 9223372036854775808, one above the signed 64-bit maximum, while 9223372036854775807.9 is
    // accepted in the prompt test because it cuts to the maximum.
    for (const char* minutes : {"\"42\"", "null", "true", "[1]", "1e300", "-1e300", "9223372036854775808", "1e400",
                                "-1e400", "-9223372036854775809", "-9223372036854775809.0",
                                "123456789012345678901234567890", "9223372036854775808.0", "-9.223372036854775809e18",
                                "92233720368547758080e-1"}) {
        // The bad element comes second: every element is checked, not just the first.
        inputs.push_back(request("[" + good + R"(,{"name":"a","category":"b","minutes":)" + minutes + "}]"));
    }
    expectBadRequest(inputs, daySummary);
}

TEST(Answer, PromptJoinsEvidenceAndQuestion) {
    struct Case {
        std::string input;
        std::string prompt;
    };
    // Answer is lenient where the other tasks refuse: missing or non-text evidence or question
    // counts as empty, and both headings remain. Evidence is not trimmed, so its own final newline
    // adds to the two that separate the sections.
    const std::vector<Case> cases = {
        {R"({"task":"answer","evidence":"Safari 2h\nXcode — 1h\n","prompt":"What did I do?"})",
         "EVIDENCE:\nSafari 2h\nXcode — 1h\n\n\nQUESTION:\nWhat did I do?"},
        {R"({"task":"answer"})", "EVIDENCE:\n\n\nQUESTION:\n"},
        {R"({"task":"answer","evidence":5,"prompt":null})", "EVIDENCE:\n\n\nQUESTION:\n"},
        {R"({"task":"answer","evidence":["e"],"prompt":"q"})", "EVIDENCE:\n\n\nQUESTION:\nq"},
        {R"({"task":"answer","evidence":"e","prompt":{"q":1}})", "EVIDENCE:\ne\n\nQUESTION:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ask(c.input, {{"reply", {{"text", "t"}}}}).prompt, c.prompt);
    }
}

TEST(Answer, ResultIsTheGeneratedTextExactly) {
    // An empty answer is a success, not a failure, and leading or trailing white space is kept.
    for (const std::string text : {"  You spent most of the day in Xcode — about 3 hours.\n\n", "", "é 日本 \t"}) {
        SCOPED_TRACE(text);
        // The result is the bare text itself, not an object with a member holding it as in the
        // other tasks.
        EXPECT_EQ(ask(R"({"task":"answer","prompt":"q"})", {{"reply", {{"text", text}}}}).reply, ok(text));
    }
}

}  // namespace
