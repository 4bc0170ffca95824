// The reply writers, in-process: the line they would write comes back as a value.

#include <gtest/gtest.h>

#include "frame/reply.h"
#include "platform/json_serialization.h"
#include "platform/utf8.h"
#include "support/captured_reply.h"

namespace kestrive {
namespace {

// The writers end by throwing CapturedReply here, so the catch is the normal way out. A writer
// that returns records a failure and yields an empty string.
template <class Write>
std::string lineOf(Write write) {
    try {
        write();
    } catch (const testing::CapturedReply& reply) {
        return reply.line;
    }
    ADD_FAILURE() << "the writer returned";
    return {};
}

TEST(ReplyWriter, EscapesAsTheHostExpects) {
    EXPECT_EQ(platform::jsonData({{"a/b", "x/y\n\"\\\t\x01\x7f caf\xc3\xa9 \xf0\x9f\x98\x80"}}),
              "{\"a\\/b\":\"x\\/y\\n\\\"\\\\\\t\\u0001\x7f caf\xc3\xa9 \xf0\x9f\x98\x80\"}");
}

TEST(ReplyWriter, WritesEveryKindCompactlyAndReadsBackTheSame) {
    const auto value = nlohmann::json::parse(
        R"({"s":"\u0000\b\f\r","n":[0,-1,18446744073709551615,-9223372036854775808,12.5,1e300,-0.0,3.0],)"
        R"("b":[true,false,null],"o":{"":{}},"e":[]})");
    const auto text = platform::jsonData(value);
    ASSERT_TRUE(text);
    // The value holds no space or newline of its own, so any found here is formatting.
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << *text;
    EXPECT_EQ(nlohmann::json::parse(*text), value);
}

TEST(ReplyWriter, RefusesTextThatIsNotUtf8) {
    // The list covers stray and truncated bytes, overlong forms such as C0 80, the surrogate ED A0
    // 80, and F4 90 80 80, which lies past U+10FFFF. Each is tried as a value and as a key.
    for (const char* bad : {"\xff", "\x80", "\xc0\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xf5\x80\x80\x80", "\xe0\x80\xaf", "ok\xc3("}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(platform::jsonData({{"a", bad}}), std::nullopt);
        EXPECT_EQ(platform::jsonData({{bad, 1}}), std::nullopt);
    }
}

TEST(Utf8, PrefixesMayEndInsideACharacterButNeverHoldAMalformedOne) {
    struct Case {
        const char* bytes;
        bool isPrefix;
    };
    // A prefix fails as soon as no further byte could complete it. E0 alone may go on but E0 80
    // may not, because E0 needs a second byte from A0 to BF; after ED it may reach 9F at most, and
    // after F4 8F.
    const Case cases[] = {
        {"", true},           {"plain", true},          {"caf\xc3\xa9", true},     {"caf\xc3", true},
        {"\xe2\x82", true},   {"\xf0\x9f\x98", true},    {"\xf4\x8f", true},        {"\xe0", true},
        {"\x80", false},      {"\xc3(", false},          {"\xc0\xaf", false},       {"\xe0\x80", false},
        {"\xed\xa0", false},  {"\xf4\x90", false},       {"\xf5", false},           {"\xc3\xa9\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::isUtf8Prefix(c.bytes), c.isPrefix) << c.bytes;
}

TEST(ReplyWriter, ResultThatCannotBeWrittenBecomesResultEncodeFailed) {
    const auto line = lineOf([] { emitOK({{"name", "\xc3"}}); });
    EXPECT_EQ(nlohmann::json::parse(line), (nlohmann::json{{"status", "unavailable"}, {"reason", "result-encode-failed"}}));
    EXPECT_EQ(nlohmann::json::parse(lineOf([] { emitOKText("\xe2\x80"); }))["reason"], "result-encode-failed");
}

TEST(ReplyWriter, UnwritableReasonFallsBackToTheFixedLine) {
    // The bad byte sits in the reason itself, so that reason cannot be reported. The line is
    // compared as raw text, closing newline included.
    EXPECT_EQ(lineOf([] { emitUnavailable("model-unavailable-\xff"); }),
              "{\"status\":\"unavailable\",\"reason\":\"encode-failed\"}\n");
}

TEST(ReplyWriter, EmptyResultsAreStillResults) {
    EXPECT_EQ(nlohmann::json::parse(lineOf([] { emitOK(nlohmann::json::object()); })),
              (nlohmann::json{{"status", "ok"}, {"result", nlohmann::json::object()}}));
    EXPECT_EQ(nlohmann::json::parse(lineOf([] { emitOKText(""); })), (nlohmann::json{{"status", "ok"}, {"result", ""}}));
}

}  // namespace
}  // namespace kestrive
