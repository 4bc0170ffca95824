// The sampler's draws against the distribution they stand for, over a vocabulary of four tokens:
// enough draws with a fixed seed that a wrong weight, temperature or scan shows, few enough to
// take milliseconds.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/llama/decoding/token_sampler.h"
#include "platform/llama/decoding/token_set.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

constexpr int kDraws = 40000;

// Within four standard deviations of a binomial count.
void expectFrequencies(const std::vector<int>& counts, const std::vector<double>& probabilities, const char* what) {
    for (std::size_t token = 0; token < counts.size(); ++token) {
        const double expected = kDraws * probabilities[token];
        const double spread = 4 * std::sqrt(kDraws * probabilities[token] * (1 - probabilities[token])) + 1;
        EXPECT_NEAR(counts[token], expected, spread) << what << ", token " << token;
    }
}

TEST(TokenSampler, DrawsFollowTheTemperedDistribution) {
    const std::vector<float> logits = {0.0f, 1.0f, 2.0f, -1.0f};
    for (const float temperature : {1.0f, 0.5f, 2.0f}) {
        TokenSampler sampler(4, temperature, 7);
        std::vector<int> counts(4, 0);
        for (int i = 0; i < kDraws; ++i) ++counts[static_cast<std::size_t>(sampler.draw(logits.data()))];
        std::vector<double> probabilities;
        double sum = 0;
        for (const float logit : logits) sum += std::exp(logit / temperature);
        for (const float logit : logits) probabilities.push_back(std::exp(logit / temperature) / sum);
        expectFrequencies(counts, probabilities, temperature == 1.0f ? "temperature 1" : "other temperature");
    }
}

// Drawn from the whole distribution, kept if admitted, else drawn again from the admitted alone:
// overall exactly the distribution restricted to the admitted tokens.
TEST(TokenSampler, DrawThenRedrawIsTheRestrictedDistribution) {
    const std::vector<float> logits = {2.0f, 0.0f, 1.5f, 0.5f};
    TokenSet admitted(4);
    admitted.insert(1);
    admitted.insert(3);
    TokenSampler sampler(4, 1.0f, 11);
    std::vector<int> counts(4, 0);
    for (int i = 0; i < kDraws; ++i) {
        llama_token token = sampler.draw(logits.data());
        if (!admitted.contains(token)) token = sampler.draw(logits.data(), admitted);
        ++counts[static_cast<std::size_t>(token)];
    }
    const double one = std::exp(0.0);
    const double three = std::exp(0.5);
    expectFrequencies(counts, {0.0, one / (one + three), 0.0, three / (one + three)}, "restricted");
}

TEST(TokenSampler, EdgeCases) {
    const std::vector<float> logits = {0.5f, 3.0f, 1.0f, 3.0f};
    TokenSampler greedy(4, 0.0f, 1);
    TokenSet some(4);
    some.insert(0);
    some.insert(2);
    EXPECT_EQ(greedy.draw(logits.data()), 1) << "the first of the likeliest";
    EXPECT_EQ(greedy.draw(logits.data(), some), 2) << "the likeliest admitted";
    EXPECT_EQ(greedy.draw(logits.data(), TokenSet(4)), LLAMA_TOKEN_NULL) << "nothing admitted";
    TokenSampler sampler(4, 1.0f, 1);
    const std::vector<float> certain = {-INFINITY, -INFINITY, 0.0f, -INFINITY};
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sampler.draw(certain.data()), 2);
    // The same seed gives the same draws.
    TokenSampler first(4, 1.0f, 99);
    TokenSampler second(4, 1.0f, 99);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(first.draw(logits.data()), second.draw(logits.data()));
}

}  // namespace
}  // namespace kestrive::engine_test
