// The record matcher byte by byte, without a model: what a reply may hold, where it is whole,
// and what it forces.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/generation_error.h"
#include "platform/llama/decoding/record_syntax.h"
#include "tasks/arbitrate.h"

namespace kestrive::engine_test {
namespace {

using kestrive::platform::GenerationError;
using kestrive::platform::GenerationSchema;
using kestrive::platform::ValueType;
using kestrive::platform::maximumCount;
using kestrive::platform::llama::RecordSyntax;

// The year comes last so that only a digit, whitespace or the closing brace can follow a number.
// The tags stay at index 1, which the limit tests rely on when they replace that property's
// guides.
GenerationSchema story() {
    return {"Story",
            std::nullopt,
            {{"title", std::nullopt, ValueType::string(), {}},
             {"tags", std::nullopt, ValueType::arrayOf(ValueType::string()), {maximumCount(2)}},
             {"year", std::nullopt, ValueType::integer(), {}}}};
}

// The maximum of 2 belongs to the property and so binds the outer list alone: [[1],[2],[3]] is
// refused, while a single inner list of twelve numbers passes.
GenerationSchema merges() {
    return {"Merges",
            std::nullopt,
            {{"merges", std::nullopt, ValueType::arrayOf(ValueType::arrayOf(ValueType::integer())), {maximumCount(2)}}}};
}

// Covers a record inside a record and a list whose maximum is zero. For the latter [] is the one
// form without whitespace that passes; [""] is already one element too many.
GenerationSchema withInner() {
    const GenerationSchema inner{"Inner", std::nullopt, {{"n", std::nullopt, ValueType::integer(), {}}}};
    return {"Whole", std::nullopt, {{"inner", std::nullopt, ValueType::object(inner), {}}, {"none", std::nullopt, ValueType::arrayOf(ValueType::string()), {maximumCount(0)}}}};
}

// The year is pasted in as raw text, without quotes or checks, so a case can put a lone minus
// sign, a fraction or even a quoted string where the integer belongs.
std::string storyWithYear(const std::string& year) { return R"({"title":"a","tags":[],"year":)" + year + "}"; }
// The title is pasted between the quotes unescaped. Callers pass it in its JSON spelling, which
// lets them write broken escapes and malformed UTF-8 as well as good ones.
std::string storyWithTitle(const std::string& title) { return R"({"title":")" + title + R"(","tags":[],"year":1})"; }

// Unfinished means that every byte was accepted but the record is still open. The first two bytes
// of a three-byte character are unfinished on their own, yet refused once a quote follows them.
enum class Verdict { complete, unfinished, refused };

// Stops at the first byte the matcher rejects, so a refusal concerns the prefix and nothing later
// in the text can undo it. The state starts afresh on each call, which keeps the cases independent
// of one another.
Verdict verdictOf(const RecordSyntax& syntax, const std::string& text) {
    auto state = syntax.start();
    // The cast matters for the UTF-8 cases: where char is signed, a byte such as 0xC3 would
    // otherwise be a negative number.
    for (const char c : text)
        if (!syntax.step(state, static_cast<unsigned char>(c))) return Verdict::refused;
    return RecordSyntax::isComplete(state) ? Verdict::complete : Verdict::unfinished;
}

// Most refused cases differ from an accepted one in a single detail, so a failure points at one
// rule. For integers, digit count alone does not decide: 1000000000000000000 and
// 9223372036854775808 both have nineteen digits, but only the first fits. For indents, eight
// spaces pass inside the tags list, two levels deep at four each, and nine are refused.
TEST(RecordSyntax, AdmitsJsonOfTheRecordWithAWritersWhitespaceAndNothingElse) {
    // The three syntaxes are built once and shared by the rows below through references, so they
    // must outlive the table. What changes during matching is held in the separate state that
    // verdictOf makes.
    const RecordSyntax storySyntax(story());
    const RecordSyntax mergesSyntax(merges());
    const RecordSyntax wholeSyntax(withInner());
    const struct {
        const char* name;
        const RecordSyntax& syntax;
        // Owned text rather than a pointer, because many rows build theirs by joining strings, and
        // a pointer into such a temporary would dangle.
        std::string text;
        Verdict verdict;
    } cases[] = {
        {"the record", storySyntax, storyWithYear("1"), Verdict::complete},
        {"the record, not yet closed", storySyntax, R"({"title":"a","tags":["x"],"year":12)", Verdict::unfinished},
        {"properties out of order", storySyntax, R"({"tags":[],"title":"a","year":1})", Verdict::refused},
        {"a property left out", storySyntax, R"({"title":"a","year":1})", Verdict::refused},
        {"anything after the record", storySyntax, storyWithYear("1") + " ", Verdict::refused},
        {"the maximum count of elements", storySyntax, R"({"title":"a","tags":["x","y"],"year":1})", Verdict::complete},
        {"one element past the maximum", storySyntax, R"({"title":"a","tags":["x","y","z"],"year":1})", Verdict::refused},
        {"a trailing comma", storySyntax, R"({"title":"a","tags":["x",],"year":1})", Verdict::refused},
        {"a string where an integer goes", storySyntax, storyWithYear(R"("1")"), Verdict::refused},
        {"nested lists", mergesSyntax, R"({"merges":[[1,-2],[]]})", Verdict::complete},
        {"nested lists past the outer maximum", mergesSyntax, R"({"merges":[[1],[2],[3]]})", Verdict::refused},
        {"the inner list has no maximum", mergesSyntax, R"({"merges":[[1,2,3,4,5,6,7,8,9,10,11,12]]})", Verdict::complete},
        {"a nested record", wholeSyntax, R"({"inner":{"n":0},"none":[]})", Verdict::complete},
        {"an element where the maximum is none", wholeSyntax, R"({"inner":{"n":0},"none":[""]})", Verdict::refused},
        // Integers over the whole signed 64-bit range, and not one past it.
        {"largest integer", storySyntax, storyWithYear("9223372036854775807"), Verdict::complete},
        {"one past the largest", storySyntax, storyWithYear("9223372036854775808"), Verdict::refused},
        {"smallest integer", storySyntax, storyWithYear("-9223372036854775808"), Verdict::complete},
        {"one below the smallest", storySyntax, storyWithYear("-9223372036854775809"), Verdict::refused},
        {"nineteen digits", storySyntax, storyWithYear("1000000000000000000"), Verdict::complete},
        {"twenty digits", storySyntax, storyWithYear("10000000000000000000"), Verdict::refused},
        {"a leading zero", storySyntax, storyWithYear("01"), Verdict::refused},
        {"minus zero", storySyntax, storyWithYear("-0"), Verdict::complete},
        {"a minus sign alone", storySyntax, storyWithYear("-"), Verdict::refused},
        {"a plus sign", storySyntax, storyWithYear("+1"), Verdict::refused},
        {"a fraction", storySyntax, storyWithYear("1.5"), Verdict::refused},
        // Escapes as JSON has them; surrogates only in pairs.
        {"short escapes", storySyntax, storyWithTitle(R"(\"\\\/\b\f\n\r\t)"), Verdict::complete},
        {"a unicode escape", storySyntax, storyWithTitle(R"(\u00e9\uFFFF)"), Verdict::complete},
        {"a surrogate pair", storySyntax, storyWithTitle(R"(\ud83d\ude00)"), Verdict::complete},
        {"a high surrogate alone", storySyntax, storyWithTitle(R"(\ud83dx)"), Verdict::refused},
        {"a low surrogate alone", storySyntax, storyWithTitle(R"(\ude00)"), Verdict::refused},
        {"an unknown escape", storySyntax, storyWithTitle(R"(\x41)"), Verdict::refused},
        {"a raw control character", storySyntax, storyWithTitle("a\tb"), Verdict::refused},
        // Well-formed UTF-8 only.
        {"two-, three- and four-byte characters", storySyntax, storyWithTitle("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), Verdict::complete},
        {"an overlong form", storySyntax, storyWithTitle("\xC0\xAF"), Verdict::refused},
        {"an overlong three-byte form", storySyntax, storyWithTitle("\xE0\x80\xAF"), Verdict::refused},
        {"an encoded surrogate", storySyntax, storyWithTitle("\xED\xA0\x80"), Verdict::refused},
        {"above U+10FFFF", storySyntax, storyWithTitle("\xF4\x90\x80\x80"), Verdict::refused},
        {"a stray continuation byte", storySyntax, storyWithTitle("\x80"), Verdict::refused},
        {"a character cut short by the quote", storySyntax, storyWithTitle("\xE2\x82"), Verdict::refused},
        {"a character begun", storySyntax, "{\"title\":\"\xE2\x82", Verdict::unfinished},
        // Whitespace as JSON writers put it between tokens: one space, or a line feed and an
        // indent of up to four spaces a level.
        {"json.dumps separators", storySyntax, R"({"title": "a", "tags": ["x", "y"], "year": 1})", Verdict::complete},
        {"indented by 2", storySyntax, "{\n  \"title\": \"a\",\n  \"tags\": [\n    \"x\"\n  ],\n  \"year\": 1\n}",
         Verdict::complete},
        {"indented by 4", storySyntax, "{\n    \"title\": \"a\",\n    \"tags\": [\n        \"x\",\n        \"y\"\n    ],\n    \"year\": 1\n}",
         Verdict::complete},
        {"whitespace inside lists", mergesSyntax, R"({"merges": [ [1, -2] , [ ] ]})", Verdict::complete},
        {"a nested record indented by 4", wholeSyntax, "{\n    \"inner\": {\n        \"n\": 0\n    },\n    \"none\": [\n    ]\n}",
         Verdict::complete},
        {"a tab", storySyntax, "{\t\"title\":\"a\",\"tags\":[],\"year\":1}", Verdict::refused},
        {"a carriage return", storySyntax, "{\r\n\"title\":\"a\",\"tags\":[],\"year\":1}", Verdict::refused},
        {"two spaces", storySyntax, R"({"title":  "a","tags":[],"year":1})", Verdict::refused},
        {"a space, then a line feed", storySyntax, "{\"title\":\"a\", \n\"tags\":[],\"year\":1}", Verdict::refused},
        {"two line feeds", storySyntax, "{\n\n\"title\":\"a\",\"tags\":[],\"year\":1}", Verdict::refused},
        {"an indent past 4 a level", storySyntax, "{\"title\":\"a\",\"tags\":[\n         \"x\"],\"year\":1}",
         Verdict::refused},
        {"whitespace before the record opens", storySyntax, " " + storyWithYear("1"), Verdict::refused},
        {"whitespace inside a key", storySyntax, R"({" title":"a","tags":[],"year":1})", Verdict::refused},
        {"a space after a minus sign", storySyntax, storyWithYear("- 1"), Verdict::refused},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(verdictOf(c.syntax, c.text), c.verdict) << c.name;
}

// What the matcher admits at the ends of the integer range reads back as exactly those numbers.
TEST(RecordSyntax, IntegersAdmittedAtTheInt64BoundsReadBackExactly) {
    const RecordSyntax syntax(kestrive::schemaOf<kestrive::GenMerges>());
    // Both bounds are at the very edge: one more in either direction is refused by the matcher.
    // The -0 is admitted as JSON and must come back as plain 0.
    const std::string reply = R"({"merges":[[9223372036854775807,-9223372036854775808,-0]]})";
    // Parsing makes sense only for text the matcher takes whole, so the test ends here if it does
    // not.
    ASSERT_EQ(verdictOf(syntax, reply), Verdict::complete);
    const auto merges = kestrive::construct<kestrive::GenMerges>(
        kestrive::platform::GeneratedContent(nlohmann::ordered_json::parse(reply)));
    // Exact equality would expose a detour through double, which has too few bits for the upper
    // bound and would round 9223372036854775807 up to 9223372036854775808.
    EXPECT_EQ(merges.merges, (std::vector<std::vector<std::int64_t>>{
                                 {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0}}));
}

TEST(RecordSyntax, ForcesWhatAdmitsOneContinuationAndStopsAtAChoice) {
    const RecordSyntax storySyntax(story());
    const RecordSyntax wholeSyntax(withInner());
    const struct {
        const char* name;
        const RecordSyntax& syntax;
        std::string sampled;  // the reply so far
        std::string forced;   // what must follow it
    } cases[] = {
        {"the opening brace alone: whitespace may follow", storySyntax, "", "{"},
        {"a key from its quote through the colon", storySyntax, "{\"", "title\":"},
        {"a key after the deepest indent", storySyntax, "{\n    ", "\"title\":"},
        {"nothing inside a string", storySyntax, R"({"title":"ab)", ""},
        {"nothing after a value: a comma or whitespace", storySyntax, R"({"title":"ab")", ""},
        {"the next key from its quote", storySyntax, R"({"title":"ab",")", R"(tags":)"},
        {"a list at its maximum closed after a space", storySyntax, R"({"title":"ab","tags":["x","y" )", "]"},
        {"a quote after a comma and a space in a list of strings", storySyntax, R"({"title":"ab","tags":["x", )", "\""},
        {"nothing inside an integer", storySyntax, R"({"title":"ab","tags":[],"year":1)", ""},
        {"nothing once the record is whole", storySyntax, storyWithYear("1"), ""},
        {"the low half of a surrogate pair", storySyntax, R"({"title":"\ud83d)", R"(\u)"},
        {"a nested record's brace after a space", wholeSyntax, R"({"inner": )", "{"},
        {"nothing while an integer may go on", wholeSyntax, R"({"inner":{"n":7)", ""},
        {"a list whose maximum is none closed after a space", wholeSyntax, R"({"inner":{"n":7},"none":[ )", "]"},
    };
    for (const auto& c : cases) {
        auto state = c.syntax.start();
        // Checks the whole prefix from the start state, which the loop below then advances. A
        // prefix that was refused would leave a state from which the forced text means nothing,
        // hence ASSERT.
        ASSERT_TRUE(c.syntax.admits(state, c.sampled)) << c.name;
        // The result of each step can be ignored because admits has just accepted the same bytes.
        for (const char byte : c.sampled) c.syntax.step(state, static_cast<unsigned char>(byte));
        std::string forced;
        // The forced bytes are appended to what the string holds, so it starts empty for each
        // case.
        c.syntax.appendForced(state, forced);
        EXPECT_EQ(forced, c.forced) << c.name;
    }
}

// A schema beyond the matcher's limits must fail when the syntax is constructed, before any reply
// is matched against it.
TEST(RecordSyntax, RefusesWhatARecordCannotBeReadAs) {
    GenerationSchema deep{"Leaf", std::nullopt, {{"n", std::nullopt, ValueType::integer(), {}}}};
    // Each round wraps the previous schema in one more record, so with the leaf there are
    // kMaxDepth + 1 nested records. Were the limit 3, this would build four.
    for (int level = 0; level < RecordSyntax::kMaxDepth; ++level)
        deep = {"Level", std::nullopt, {{"inner", std::nullopt, ValueType::object(deep), {}}}};
    GenerationSchema tooMany = story();
    // Assigning the guides replaces the maximum of 2 set by story(), so the value one past the
    // limit is the only one in force.
    tooMany.properties[1].guides = {maximumCount(RecordSyntax::kMaxItems + 1)};
    GenerationSchema atTheLimit = story();
    atTheLimit.properties[1].guides = {maximumCount(RecordSyntax::kMaxItems)};

    // Depth and element count are separate limits, but both are reported as the same error case.
    for (const auto& schema : {deep, tooMany}) {
        try {
            const RecordSyntax syntax(schema);
            // Reached only when the constructor did not throw, which is the failure this loop
            // looks for.
            ADD_FAILURE() << schema.type << " compiled";
        } catch (const GenerationError& error) {
            EXPECT_EQ(error.which, GenerationError::Case::unsupportedGuide) << schema.type;
        }
    }
    // Exactly kMaxItems must still be accepted. Together with the refusal of one more, this pins
    // the limit as inclusive.
    EXPECT_NO_THROW(RecordSyntax{atTheLimit});
}

}  // namespace
}  // namespace kestrive::engine_test
