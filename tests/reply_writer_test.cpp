// The reply writers, in-process: the line they would write comes back as a value.

#include <gtest/gtest.h>

#include "frame/reply.h"
#include "platform/json_serialization.h"
#include "support/captured_reply.h"

namespace kestrive {
namespace {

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
    EXPECT_EQ(platform::jsonData({{"a", "x/y\n\"\\\t\x01 caf\xc3\xa9"}}), R"({"a":"x\/y\n\"\\\t\u0001 caf)"
                                                                             "\xc3\xa9\"}");
    EXPECT_EQ(platform::jsonData({{"a", "\xff"}}), std::nullopt);
}

TEST(ReplyWriter, ResultThatCannotBeWrittenBecomesResultEncodeFailed) {
    const auto line = lineOf([] { emitOK({{"name", "\xc3"}}); });
    EXPECT_EQ(nlohmann::json::parse(line), (nlohmann::json{{"status", "unavailable"}, {"reason", "result-encode-failed"}}));
    EXPECT_EQ(nlohmann::json::parse(lineOf([] { emitOKText("\xe2\x80"); }))["reason"], "result-encode-failed");
}

TEST(ReplyWriter, UnwritableReasonFallsBackToTheFixedLine) {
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
