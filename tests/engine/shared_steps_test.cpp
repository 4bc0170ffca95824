// Replies generated together, each model step one batch for all of them: every reply must be the
// bytes it is alone (generate()), whatever replies run beside it, whenever they join, whether its
// steps carry drafts or not, and with its opening decoded or warm. On F32, Q8_0, Q4_0 and Q4_K
// weights, whose kernels ggml switches by the width of a call.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "platform/generation_error.h"
#include "platform/generation_schema.h"
#include "platform/llama/decoding/drafts.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/reply_generation.h"
#include "platform/llama/shared_steps.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;
using kestrive::platform::GenerationError;
using kestrive::platform::GenerationSchema;
using kestrive::platform::ValueType;

// Eight replies of other lengths, temperatures and caps, two with a record (which forces text, so
// their steps are several tokens wide), two of them the same task's opening.
std::vector<ReplyRequest> requests(bool records) {
    GenerationSchema story{"Story", std::nullopt,
                           {{"title", "A short title", ValueType::string(), {}}, {"year", std::nullopt, ValueType::integer(), {}}}};
    std::vector<ReplyRequest> all;
    const char* prompts[] = {"Tom had a red ball.", "Lily went to the park with her mom and saw a big dog.",
                             "Once upon a time", "The cat sat on the mat. The cat sat on the mat.",
                             "Max and Sue played in the garden all day long, and then",
                             "A bird", "Sam liked to eat apples.", "They ran to the sea."};
    for (int i = 0; i < 8; ++i) {
        ReplyRequest request;
        request.instructions = i % 2 ? "You tell stories to children." : "You write short answers.";
        request.prompt = prompts[i];
        request.options = {std::nullopt, 0.2 + 0.1 * i, 12 + 5 * i};
        if (records && (i == 3 || i == 6)) {
            request.schema = story;
            request.options.maximumResponseTokens = 60;
        }
        all.push_back(request);
    }
    return all;
}

// The outcome of a reply as a comparable text: its bytes and end, or its failure.
std::string outcomeOf(const Generation& generation) {
    return (generation.reachedTokenCap ? "cap: " : "end: ") + generation.bytes;
}
std::string outcomeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const GenerationError& error) {
        return "failed " + std::to_string(static_cast<int>(error.which));
    } catch (const std::exception& error) {
        return std::string("failed: ") + error.what();
    }
}

// Runs `all` together, the i-th joining after `joinAfter[i]` turns.
std::map<std::uint64_t, std::string> together(llama_model* model, const std::vector<ReplyRequest>& all,
                                              const std::vector<int>& joinAfter, WarmOpenings* warm) {
    SharedSteps steps(model, 1024, warm);
    std::map<std::uint64_t, std::string> outcomes;
    std::size_t joined = 0;
    for (int turn = 0; joined < all.size() || !steps.empty(); ++turn) {
        for (; joined < all.size() && joinAfter[joined] <= turn; ++joined) EXPECT_TRUE(steps.join(joined, all[joined]));
        steps.turn();
        for (auto& ended : steps.takeEnded())
            outcomes[ended.id] = ended.failure ? outcomeOf(ended.failure) : outcomeOf(ended.generation);
        EXPECT_LT(turn, 5000) << "the replies never ended";
        if (turn >= 5000) break;
    }
    return outcomes;
}

struct SharedStepsTest : ::testing::Test {
    void TearDown() override { useGenerationSettings({}); }
};

TEST_F(SharedStepsTest, EachReplyIsTheBytesItIsAloneWhateverRunsBesideIt) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    GenerationSettings everyDraft;
    everyDraft.drafts = DraftRule{4, 1, kMostDraftTokens};
    everyDraft.decodeEvery = true;
    GenerationSettings noDrafts;
    noDrafts.drafts = DraftRule{0, 0, 0};
    for (const auto& path : floatAndQuantizedModels(stories)) {
        SCOPED_TRACE(path.filename().string());
        useModelFileForTesting(path);
        llama_model* model = modelFile().model;
        ASSERT_NE(model, nullptr);
        const auto all = requests(path == stories);
        useGenerationSettings(noDrafts);
        std::map<std::uint64_t, std::string> alone;
        for (std::size_t i = 0; i < all.size(); ++i) {
            try {
                alone[i] = outcomeOf(generateReply(model, all[i]));
            } catch (...) {
                alone[i] = outcomeOf(std::current_exception());
            }
        }
        const struct Case {
            const char* what;
            std::vector<int> joinAfter;
            GenerationSettings settings;
            bool warm;
        } cases[] = {
            {"all at once", {0, 0, 0, 0, 0, 0, 0, 0}, noDrafts, false},
            {"one after another, each while others run", {0, 1, 2, 3, 5, 8, 13, 21}, noDrafts, false},
            {"every draft decoded, warm openings", {0, 0, 2, 2, 4, 4, 9, 9}, everyDraft, true},
            {"warm openings, all at once", {0, 0, 0, 0, 0, 0, 0, 0}, noDrafts, true},
            {"the product's drafts", {0, 3, 0, 3, 0, 3, 0, 3}, {}, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            useGenerationSettings(c.settings);
            WarmOpenings warm;
            if (c.warm) together(model, {all[0], all[1]}, {0, 0}, &warm);  // keeps both tasks' openings
            const auto outcomes = together(model, all, c.joinAfter, c.warm ? &warm : nullptr);
            for (const auto& [id, outcome] : alone) EXPECT_EQ(outcomes.at(id), outcome) << "reply " << id;
        }
    }
}

// A reply that needs more positions than a stream holds does not join; one that fails before its
// first step ends at once with its failure, and one that leaves frees its stream for the next.
TEST_F(SharedStepsTest, TurnsAwayWhatDoesNotFitAndFreesTheStreamsOfRepliesThatLeave) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    useModelFileForTesting(stories);
    llama_model* model = modelFile().model;
    auto request = requests(false)[0];
    request.options.maximumResponseTokens = 100;
    // Before the schedule: each holds a place among the requests running at once, and one process
    // given a single core would wait for its own.
    const auto alone = generateReply(model, request);
    SharedSteps steps(model, 256, nullptr);
    request.options.maximumResponseTokens = 400;
    EXPECT_FALSE(steps.join(0, request));
    request.options.maximumResponseTokens = 0;
    ASSERT_TRUE(steps.join(1, request));
    auto ended = steps.takeEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].generation.reachedTokenCap);
    EXPECT_TRUE(steps.empty());

    request.options.maximumResponseTokens = 100;
    for (std::uint64_t id = 10; id < 10 + SharedSteps::kReplies; ++id) ASSERT_TRUE(steps.join(id, request));
    EXPECT_TRUE(steps.full());
    EXPECT_FALSE(steps.join(99, request));
    steps.turn();
    steps.leave(12);
    EXPECT_FALSE(steps.full());
    EXPECT_TRUE(steps.takeEnded().empty()) << "a reply that left is not answered";
    ASSERT_TRUE(steps.join(20, request));
    std::map<std::uint64_t, std::string> outcomes;
    while (!steps.empty()) {
        steps.turn();
        for (auto& e : steps.takeEnded()) outcomes[e.id] = e.failure ? outcomeOf(e.failure) : outcomeOf(e.generation);
    }
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(SharedSteps::kReplies));
    EXPECT_EQ(outcomes.count(12), 0u);
    EXPECT_EQ(outcomes[20], outcomeOf(alone)) << "the stream a reply left holds nothing of it";
}

}  // namespace
}  // namespace kestrive::engine_test
