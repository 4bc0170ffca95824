// Memory running out at each stage of a run, in-process: every allocation from a chosen size
// up fails, as under an address-space limit, and the run must still end in its reply line
// with the code of the stage it failed in. The handling mirrors main(): what escapes the run
// ends in the fallback reason.

#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "frame/entry.h"
#include "frame/process_exit.h"
#include "frame/reply.h"
#include "support/captured_reply.h"

namespace {

std::size_t failingFrom = SIZE_MAX;

}  // namespace

void* operator new(std::size_t size) {
    if (size >= failingFrom) throw std::bad_alloc();
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace kestrive {

// The line is taken before anything else allocates: what led up to the write must not need to.
void writeReplyLineAndExit(std::string_view line) {
    failingFrom = SIZE_MAX;
    throw testing::CapturedReply{std::string(line)};
}

namespace {

template <class Run>
nlohmann::json replyWhenFailingFrom(std::size_t size, Run run) {
    setFallbackReason("no-input");
    try {
        failingFrom = size;
        run();
    } catch (const testing::CapturedReply& reply) {
        return nlohmann::json::parse(reply.line);
    } catch (const std::bad_alloc&) {
        failingFrom = SIZE_MAX;
        try {
            emitFallback();
        } catch (const testing::CapturedReply& reply) {
            return nlohmann::json::parse(reply.line);
        }
    }
    failingFrom = SIZE_MAX;
    ADD_FAILURE() << "the run ended without a reply";
    return {};
}

constexpr std::size_t kMebibyte = std::size_t(1) << 20;

std::string arbitrateWithLongLines() {
    nlohmann::json windows = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) windows.push_back({{"i", i}, {"line", std::string(100'000, 'x')}});
    return nlohmann::json{{"task", "arbitrate"}, {"windows", windows}}.dump();
}

// Each value small, the whole beyond a mebibyte.
std::string segmentWithManyEvents() {
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < 12'000; ++i) events.push_back(std::string(100, 'e'));
    return nlohmann::json{{"events", events}}.dump();
}

TEST(OutOfMemory, EachStageEndsInItsOwnCode) {
    struct Case {
        const char* what;
        std::string request;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a member too large to decode", R"({"log":")" + std::string(2 * kMebibyte, 'x') + "\"}", "no-input"},
        {"a segment prompt too large to write", segmentWithManyEvents(), "respond-failed"},
        {"an arbitrate prompt too large to build", arbitrateWithLongLines(), "respond-failed"},
        {"an answer prompt too large to build",
         R"({"task":"answer","evidence":")" + std::string(600'000, 'e') + R"(","prompt":")" +
             std::string(600'000, 'p') + "\"}",
         "answer-failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string> bytes = c.request;
        const auto reply = replyWhenFailingFrom(kMebibyte, [&] { runEntry(std::move(bytes)); });
        EXPECT_EQ(reply, (nlohmann::json{{"status", "unavailable"}, {"reason", c.reason}}));
    }
}

TEST(OutOfMemory, AnOkReplyThatCannotBeBuiltIsResultEncodeFailed) {
    const std::string text(2 * kMebibyte, 'r');
    const nlohmann::json result = {{"overview", text}};
    EXPECT_EQ(replyWhenFailingFrom(kMebibyte, [&] { emitOKText(text); })["reason"], "result-encode-failed");
    EXPECT_EQ(replyWhenFailingFrom(kMebibyte, [&] { emitOK(result); })["reason"], "result-encode-failed");
}

TEST(OutOfMemory, AnUnavailableReplyNeedsNoMemoryAtAll) {
    for (const char* reason : {"no-input", "model-unavailable-Device Not Eligible \"v2\" / caf\xc3\xa9"}) {
        SCOPED_TRACE(reason);
        const auto reply = replyWhenFailingFrom(0, [&] { emitUnavailable(reason); });
        EXPECT_EQ(reply, (nlohmann::json{{"status", "unavailable"}, {"reason", reason}}));
    }
}

}  // namespace
}  // namespace kestrive
