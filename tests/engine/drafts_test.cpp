// Drafts change how many tokens a model step decodes, never what the reply may be: the lookup,
// the odds that decide whether a draft is decoded, and replies whose distribution is the same
// with drafts and without. (Which drafted tokens the record takes: record_decoder_test.cpp.)

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "model_fixtures.h"
#include "platform/backend.h"
#include "platform/llama/decoding/drafts.h"
#include "platform/llama/decoding/vocabulary_index.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;
namespace backend = kestrive::platform::backend;
using Tokens = std::vector<llama_token>;

TEST(Drafts, FollowTheLatestOfTheLongestEarlierRun) {
    const DraftRule rule{4, 2, 3};
    struct Case {
        const char* what;
        Tokens history;
        int most;
        Tokens draft;
        int run;
    };
    const std::vector<Case> cases = {
        {"the latest of equal runs", {1, 2, 7, 1, 2, 8, 9, 1, 2}, 3, {8, 9, 1}, 2},
        {"a longer run before a latest shorter one", {5, 1, 2, 6, 0, 1, 2, 7, 5, 1, 2}, 3, {6, 0, 1}, 3},
        {"no longer than longestMatch", {4, 5, 1, 2, 3, 8, 4, 5, 1, 2, 3, 9, 6, 5, 1, 2, 3}, 1, {9}, 4},
        {"cut at what has been read", {3, 4, 3, 4}, 3, {3, 4}, 2},
        {"at most `most`", {1, 2, 7, 8, 9, 1, 2}, 1, {7}, 2},
        {"a run shorter than shortestMatch", {1, 9, 8, 2, 1}, 3, {}, 0},
        {"nothing earlier", {1, 2, 3}, 3, {}, 0},
        {"no room", {1, 2, 7, 1, 2}, 0, {}, 0},
    };
    Tokens draft = {42};
    for (const auto& c : cases) {
        EXPECT_EQ(lookUpDraft(c.history, rule, c.most, draft), c.run) << c.what;
        EXPECT_EQ(draft, c.draft) << c.what;
    }
}

// Lookups settle against what was written after them, decoded or not: misses stop the drafts,
// hits bring them back, and a short run's misses say nothing about a long run's drafts.
TEST(Drafts, AreDecodedOnlyWhileTheRequestsLookupsHit) {
    for (const bool quantized : {false, true}) {
        SCOPED_TRACE(quantized ? "quantized weights" : "float weights");
        DraftOdds odds(quantized);
        Tokens history = {1, 2, 3};
        const Tokens draft = {4, 5, 6, 7};
        const auto lookUpThenWrite = [&](int run, const Tokens& written) {
            odds.worthDecoding(history, draft, run);
            history.insert(history.end(), written.begin(), written.end());
            odds.observe(history);
        };
        const int fresh = DraftOdds(quantized).worthDecoding(history, draft, 4);
        EXPECT_EQ(fresh, 0) << "drafted before any lookup of the request's own had been right";
        for (int miss = 0; miss < 10; ++miss) lookUpThenWrite(2, {9});
        EXPECT_EQ(odds.worthDecoding(history, draft, 2), 0);
        EXPECT_EQ(odds.worthDecoding(history, draft, 4), fresh);
        lookUpThenWrite(2, {9});
        for (int hit = 0; hit < 40; ++hit) lookUpThenWrite(2, draft);
        EXPECT_EQ(odds.worthDecoding(history, draft, 2), 4);
        // Right halfway along: worth less than the whole draft, more than nothing on float weights.
        lookUpThenWrite(2, {9});
        for (int half = 0; half < 40; ++half) lookUpThenWrite(2, {4, 5, 9});
        const int worth = odds.worthDecoding(history, draft, 2);
        if (quantized) {
            EXPECT_LE(worth, 2);
        } else {
            EXPECT_EQ(worth, 2);
        }
    }
}

class DraftedReplies : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stories = storiesModel();
        if (!stories) FAIL() << "tests/fixtures/stories260K.gguf is missing or not the expected file";
        useModelFileForTesting(*stories);
        vocab_ = llama_model_get_vocab(modelFile().model);
        session_ = backend::openSession({}, "You tell stories to children.");
    }
    void TearDown() override {
        useGenerationSettings({});
        generationTrace = nullptr;
    }

    // One reply per seed, with the drafts `drafts` and the logits `logits`; counts what was drafted.
    std::vector<std::string> replies(const GenerationSettings& testing, int seeds, std::int64_t cap,
                                     double temperature, GenerationTrace& totals) {
        std::vector<std::string> result;
        for (int seed = 1; seed <= seeds; ++seed) {
            auto withSeed = testing;
            withSeed.seed = static_cast<std::uint32_t>(seed);
            useGenerationSettings(withSeed);
            GenerationTrace trace;
            generationTrace = &trace;
            result.push_back(backend::respondText(session_, "Tom had a red ball.", {std::nullopt, temperature, cap}));
            generationTrace = nullptr;
            totals.drafted += trace.drafted;
            totals.draftKept += trace.draftKept;
            totals.steps += trace.steps;
        }
        return result;
    }

    // Drafts that decode every lookup, so that many are refused as well as kept.
    static GenerationSettings everyDraft() {
        GenerationSettings testing;
        testing.drafts = DraftRule{4, 1, kMostDraftTokens};
        testing.decodeEvery = true;
        return testing;
    }
    static GenerationSettings noDrafts() {
        GenerationSettings testing;
        testing.drafts = DraftRule{0, 0, 0};
        return testing;
    }

    const llama_vocab* vocab_ = nullptr;
    std::size_t session_ = 0;
};

// A scripted source of known probabilities: three letters and the end, each next one drawn by the
// last. Both ways each seed gives the same reply (the draws are the same draws), and the replies'
// frequencies match the probabilities the script gives them.
TEST_F(DraftedReplies, KeepTheScriptedDistribution) {
    const auto& index = VocabularyIndex::of(vocab_);
    std::vector<llama_token> letters;
    for (const char* piece : {"x", "y", "z"}) {
        for (llama_token token = 0; token < index.size(); ++token)
            if (index.piece(token) == piece) {
                letters.push_back(token);
                break;
            }
    }
    ASSERT_EQ(letters.size(), 3u);
    const llama_token end = llama_vocab_eos(vocab_);
    ASSERT_TRUE(index.endsGeneration(end));
    // Rows: after x, y, z, and after anything else (the reply's start). Columns: x, y, z, end.
    const double next[4][4] = {{0.05, 0.75, 0.1, 0.1}, {0.6, 0.25, 0.05, 0.1}, {0.3, 0.1, 0.5, 0.1}, {0.5, 0.3, 0.2, 0.0}};
    const auto rowOf = [&](llama_token last) {
        for (int i = 0; i < 3; ++i)
            if (letters[static_cast<std::size_t>(i)] == last) return i;
        return 3;
    };
    auto scripted = [&](const std::vector<llama_token>& before, float* logits) {
        std::fill(logits, logits + index.size(), -INFINITY);
        const auto& row = next[rowOf(before.back())];
        for (int i = 0; i < 3; ++i) logits[letters[static_cast<std::size_t>(i)]] = std::log(row[i]);
        if (row[3] > 0) logits[end] = std::log(row[3]);
    };
    constexpr int kSeeds = 400;
    constexpr std::int64_t kCap = 6;
    auto drafted = everyDraft();
    drafted.logits = scripted;
    auto plain = noDrafts();
    plain.logits = scripted;
    GenerationTrace withDrafts, without;
    const auto a = replies(drafted, kSeeds, kCap, 1.0, withDrafts);
    const auto b = replies(plain, kSeeds, kCap, 1.0, without);
    EXPECT_EQ(a, b);
    EXPECT_GT(withDrafts.draftKept, 100);
    EXPECT_GT(withDrafts.drafted - withDrafts.draftKept, 100) << "too few drafts were refused to show the rule";
    EXPECT_LT(withDrafts.steps, without.steps);
    // Greedy: the likeliest letter each time, both ways.
    GenerationTrace greedy;
    for (const auto& reply : replies(drafted, 3, kCap, 0.0, greedy)) EXPECT_EQ(reply, "xyxyxy");
    for (const auto& reply : replies(plain, 3, kCap, 0.0, greedy)) EXPECT_EQ(reply, "xyxyxy");
    EXPECT_GT(greedy.draftKept, 0);

    // Chi-square of the first four letters (or fewer and the end) against their scripted
    // probabilities; drafts start at the third. Unlikely beginnings are pooled, so that every
    // category expects at least five replies.
    std::map<std::string, double> probability;
    const std::function<void(std::string, int, double)> enumerate = [&](std::string key, int row, double p) {
        if (key.size() == 4) {
            probability[key] = p;
            return;
        }
        if (next[row][3] > 0) probability[key] = p * next[row][3];
        for (int i = 0; i < 3; ++i) enumerate(key + "xyz"[i], i, p * next[row][i]);
    };
    enumerate("", 3, 1.0);
    std::map<std::string, int> seen;
    for (const auto& reply : a) ++seen[reply.substr(0, 4)];
    double chiSquare = 0, pooledExpected = 0;
    int pooledSeen = 0, categories = 0;
    for (const auto& [key, p] : probability) {
        const double expected = kSeeds * p;
        if (expected < 5) {
            pooledExpected += expected;
            pooledSeen += seen[key];
            continue;
        }
        chiSquare += std::pow(seen[key] - expected, 2) / expected;
        ++categories;
    }
    chiSquare += std::pow(pooledSeen - pooledExpected, 2) / pooledExpected;
    ++categories;
    // Chance crosses 2 + 2.5 per category about once in a thousand runs for 15 to 40 categories.
    EXPECT_LT(chiSquare, 2.0 + 2.5 * categories) << "over " << categories << " categories";
}

// The trained model's own distribution, with drafts and without, over many seeds, compared by
// a two-sample chi-square on what drafts would bend if they were kept wrongly: how many of a
// reply's tokens repeat what followed their previous token earlier in the reply.
TEST_F(DraftedReplies, KeepTheModelsDistribution) {
    constexpr int kSeeds = 300;
    GenerationTrace withDrafts, without;
    const auto a = replies(everyDraft(), kSeeds, 12, 1.0, withDrafts);
    const auto b = replies(noDrafts(), kSeeds, 12, 1.0, without);
    EXPECT_GT(withDrafts.drafted, 1000);
    const auto repeats = [&](const std::string& reply) {
        const auto tokens = tokenize(vocab_, reply);
        int count = 0;
        Tokens before, draft;
        for (const llama_token token : tokens) {
            lookUpDraft(before, DraftRule{4, 1, 1}, 1, draft);
            count += !draft.empty() && draft.front() == token;
            before.push_back(token);
        }
        return std::min(count, 3);
    };
    int counts[4][2] = {};
    for (const auto& reply : a) ++counts[repeats(reply)][0];
    for (const auto& reply : b) ++counts[repeats(reply)][1];
    double chiSquare = 0;
    for (const auto& row : counts) {
        const double expected = (row[0] + row[1]) / 2.0;
        if (expected > 0) chiSquare += (std::pow(row[0] - expected, 2) + std::pow(row[1] - expected, 2)) / expected;
    }
    // 3 degrees of freedom: chance crosses 16.3 once in a thousand runs.
    EXPECT_LT(chiSquare, 16.3) << "repeats 0/1/2/3+: " << counts[0][0] << "/" << counts[1][0] << "/" << counts[2][0]
                               << "/" << counts[3][0] << " with drafts, " << counts[0][1] << "/" << counts[1][1] << "/"
                               << counts[2][1] << "/" << counts[3][1] << " without";
}

// A drafted reply is the same whatever the threads that decode it, and however their number
// changes between steps.
TEST_F(DraftedReplies, DoNotDependOnTheThreadCount) {
    GenerationTrace totals;
    useThreadCountsForTesting({1});
    const auto alone = replies(everyDraft(), 3, 60, 0.8, totals);
    EXPECT_GT(totals.draftKept, 0);
    for (const std::vector<int>& schedule : std::vector<std::vector<int>>{{4}, {3, 1, 4, 2}}) {
        useThreadCountsForTesting(schedule);
        EXPECT_EQ(replies(everyDraft(), 3, 60, 0.8, totals), alone) << ::testing::PrintToString(schedule);
    }
    useThreadCountsForTesting({});
}

}  // namespace
}  // namespace kestrive::engine_test
