// The reply line as the host reads it: one compact JSON line whatever the result holds.

#include <string>

#include <gtest/gtest.h>

#include "support/run_kestrive.h"

namespace kestrive::testing {
namespace {

// Runs the program on a fixed request with the model's reply scripted, so the text alone decides
// what the result holds.
Run answerWith(const std::string& text) {
    return runScripted(R"({"task":"answer"})", nlohmann::json{{"reply", {{"text", text}}}});
}

TEST(ReplyLine, TextResultsStayOneLineAndComeBackUnchanged) {
    for (const std::string text : {"", "two\nlines", "quote \" and \\ backslash\ttab", "\r\x01\x1f control",
                                   "  spaced out \n", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"}) {
        SCOPED_TRACE(text);
        const auto run = answerWith(text);
        // The parsed reply is compared, so this proves the round trip and not how a character is
        // spelled in the line.
        EXPECT_EQ(run.reply(), (nlohmann::json{{"status", "ok"}, {"result", text}}));
    }
}

TEST(ReplyLine, SolidusIsEscapedAndNonAsciiIsWrittenAsUtf8) {
    const auto run = answerWith("a/b caf\xc3\xa9");
    run.reply();
    EXPECT_NE(run.stdoutText.find(R"(a\/b)"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("caf\xc3\xa9"), std::string::npos) << run.stdoutText;
    EXPECT_EQ(run.stdoutText.find("\\u00e9"), std::string::npos) << run.stdoutText;
}

TEST(ReplyLine, ReplyHoldsExactlyStatusAndOneCompanion) {
    const auto ok = answerWith("x").reply();
    EXPECT_EQ(ok.size(), 2u);
    const auto unavailable = runScripted("").reply();
    EXPECT_EQ(unavailable, (nlohmann::json{{"status", "unavailable"}, {"reason", "no-input"}}));
    const auto compact = runScripted("");
    // No key or value in this reply contains a space, so one found in the output would come from
    // formatting.
    EXPECT_EQ(compact.stdoutText.find(' '), std::string::npos);
}

TEST(ReplyLine, ReasonTextOfThePlatformIsPassedThroughUnchanged) {
    // Short, then past the fixed room the failure line is first written into, then far past it.
    for (const std::string reason : {std::string("Device Not Eligible / \"v2\" caf\xc3\xa9"), std::string(4100, 'r'),
                                     std::string(5000, '"'), std::string(100000, '\x01')}) {
        // Traces the size, as the reasons run to 100000 characters. Escaping makes them longer
        // still: 5000 quotes take 10000 bytes in the line.
        SCOPED_TRACE(reason.size());
        const auto run = runScripted(R"({"task":"answer"})", nlohmann::json{{"availability", {{"unavailable", reason}}}});
        EXPECT_EQ(run.reply()["reason"], "model-unavailable-" + reason);
    }
}

}  // namespace
}  // namespace kestrive::testing
