// Records built from generated content, their schemas and partial forms, all derived
// from one property table per record.

#include <gtest/gtest.h>

#include "records/segmentation.h"
#include "tasks/arbitrate.h"
#include "tasks/day_summary.h"

namespace kestrive {
namespace {

using Json = nlohmann::ordered_json;
using platform::ContentReadError;
using platform::GeneratedContent;

// Holds the seven properties in GenTask's declaration order, so a test can compare dumped text and
// break a single property at a time.
Json task(const std::string& name) {
    return {{"startTime", "0:00:00"}, {"endTime", "0:05:00"}, {"name", name}, {"description", "d"},
            {"category", "development"}, {"appsUsed", Json::array({"Xcode"})}, {"confidence", "high"}};
}

Json segmentation() {
    return {{"tasks", Json::array({task("one"), task("two")})},
            {"summary", {{"overview", "o"}, {"primaryFocus", "p"}, {"keyAccomplishments", Json::array({"k"})}}},
            {"tags", Json::array({"a", "b"})}};
}

TEST(Records, TaskSchemaListsSevenPropertiesInOrderWithoutGuidesOrTypeDescription) {
    const auto schema = schemaOf<GenTask>();
    EXPECT_EQ(schema.type, "GenTask");
    EXPECT_FALSE(schema.description);
    std::vector<std::string> names;
    for (const auto& property : schema.properties) {
        names.push_back(property.name);
        EXPECT_TRUE(property.guides.empty());
        EXPECT_TRUE(property.description);
    }
    // Comparing whole vectors checks the order as well as the names, and an eighth property would
    // fail it too.
    EXPECT_EQ(names, (std::vector<std::string>{"startTime", "endTime", "name", "description", "category", "appsUsed",
                                               "confidence"}));
}

TEST(Records, OnlySummaryGoesWithoutDescriptionAndOnlyDaySummaryTagsAreCapped) {
    const auto rendered = platform::renderSchema(schemaOf<GenSegmentation>());
    EXPECT_FALSE(rendered["properties"]["summary"].contains("description"));
    EXPECT_EQ(rendered["properties"]["summary"]["title"], "GenSummary");
    EXPECT_FALSE(rendered["properties"]["tags"].contains("maxItems"));
    EXPECT_EQ(platform::renderSchema(schemaOf<GenDaySummary>())["properties"]["tags"]["maxItems"], 8);
    // Equality on the whole items object leaves no room for a further key, such as a maxItems on
    // the inner list.
    EXPECT_EQ(platform::renderSchema(schemaOf<GenMerges>())["properties"]["merges"]["items"],
              (Json{{"type", "array"}, {"items", {{"type", "integer"}}}}));
}

TEST(Records, ContentBuildsTheRecordAndConvertsBackInDeclarationOrder) {
    auto content = segmentation();
    content["tasks"][0]["confidence"] = "certain";  // accepted: descriptions are advice only
    content["tasks"][0]["appsUsed"] = Json::array();
    content["tasks"][1]["extra"] = true;  // ignored
    // Twelve tags exceed the 8 that caps a day summary's tags; this record has no cap, so all
    // twelve must survive.
    content["tags"] = Json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"});
    const auto record = construct<GenSegmentation>(GeneratedContent(content));
    EXPECT_EQ(record.tasks.size(), 2u);
    EXPECT_EQ(record.tasks[0].confidence, "certain");
    EXPECT_TRUE(record.tasks[0].appsUsed.empty());
    EXPECT_EQ(record.tags.size(), 12u);

    const auto back = contentOf(record);
    EXPECT_FALSE(back.id());
    // The record has no member for the unknown key, so it must leave the expected content before
    // the comparison. The odd confidence and the empty appsUsed stay in.
    content["tasks"][1].erase("extra");
    EXPECT_EQ(back.json().dump(), content.dump());  // same keys, same order
}

TEST(Records, AnyFailedReadFailsTheWholeRecord) {
    struct Case {
        const char* what;
        Json content;
    };
    // The first four cases start from a valid segmentation and break one thing each, so the throw
    // can be put down to that change. Here the first task still reads well and the second one
    // fails.
    auto missingEnd = segmentation();
    missingEnd["tasks"][1].erase("endTime");
    auto missingFocus = segmentation();
    missingFocus["summary"].erase("primaryFocus");
    auto numericName = segmentation();
    numericName["tasks"][0]["name"] = 3;
    auto tagsNotList = segmentation();
    tagsNotList["tags"] = "a,b";
    const std::vector<Case> cases = {
        {"a later task lacks endTime", missingEnd},
        {"summary lacks primaryFocus", missingFocus},
        {"a name is a number", numericName},
        {"tags is a text", tagsNotList},
        {"content is not an object", Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(construct<GenSegmentation>(GeneratedContent(c.content)), ContentReadError);
    }
}

TEST(Records, MergesReadOnlyWholeNumbersInRange) {
    EXPECT_EQ(construct<GenMerges>(GeneratedContent(Json::parse(R"({"merges":[[3,-1],[]]})"))).merges,
              (std::vector<std::vector<std::int64_t>>{{3, -1}, {}}));
    // 9223372036854775808 is one past the largest std::int64_t. It parses as an unsigned integer,
    // so a check for a whole number alone would let it through and the range has to be checked as
    // well. The last text has a number where an inner list belongs.
    for (const auto* content : {R"({"merges":[[1.5]]})", R"({"merges":[["1"]]})", R"({"merges":[[true]]})",
                                R"({"merges":[[9223372036854775808]]})", R"({"merges":[1]})"}) {
        SCOPED_TRACE(content);
        EXPECT_THROW(construct<GenMerges>(GeneratedContent(Json::parse(content))), ContentReadError);
    }
}

TEST(Records, PartialFormKeepsTheContentIdAndLeavesMissingPropertiesAbsent) {
    const platform::GenerationID id;
    // The keys arrive with summary before tasks, yet the positions in get follow declaration
    // order: 0 is tasks, 1 is summary, 2 is tags, and within a task 2 is name.
    const auto partial = constructPartial<GenSegmentation>(
        GeneratedContent(Json{{"summary", {{"overview", "so far"}}}, {"tasks", Json::array({{{"name", "n"}}})}}, id));
    EXPECT_EQ(partial.id, id);
    // Stops the test when tasks is absent, since the lines below dereference it.
    ASSERT_TRUE(partial.get<0>());
    EXPECT_EQ(partial.get<0>()->at(0).get<2>(), "n");
    EXPECT_FALSE(partial.get<0>()->at(0).get<0>());
    EXPECT_EQ(partial.get<1>()->get<0>(), "so far");
    EXPECT_FALSE(partial.get<1>()->get<1>());
    EXPECT_FALSE(partial.get<2>());

    // Content without an id still yields partials with distinct ids, even when both are empty.
    const auto fresh = constructPartial<GenTask>(GeneratedContent(Json::object()));
    const auto other = constructPartial<GenTask>(GeneratedContent(Json::object()));
    EXPECT_NE(fresh.id, other.id);
    // Absence is tolerated in a partial, a wrong kind is not: a text where a list belongs still
    // throws.
    EXPECT_THROW(constructPartial<GenTask>(GeneratedContent(Json{{"appsUsed", "Xcode"}})), ContentReadError);
}

}  // namespace
}  // namespace kestrive
