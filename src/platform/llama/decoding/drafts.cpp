#include "platform/llama/decoding/drafts.h"

#include <algorithm>

namespace kestrive::platform::llama {
namespace {

// A lookup's weight halves after about 14 newer ones: a reply changes from copying to writing
// and back within a few fields.
constexpr double kDecay = 0.95;
// Before any evidence each position counts as one lookup right a quarter of the time, which
// does not pay for a wider step: a request drafts once its own lookups have been right. (Right
// half the time, the replays of bench/replay drafted as many tokens for day-summary as they kept
// and lost more than they won on the short replies.)
constexpr double kPriorReached = 1.0;
constexpr double kPriorRight = 0.25;

}  // namespace

int lookUpDraft(const std::vector<llama_token>& history, const DraftRule& rule, int most,
                std::vector<llama_token>& draft) {
    draft.clear();
    most = std::min(most, rule.mostTokens);
    const int length = static_cast<int>(history.size());
    if (most <= 0 || rule.shortestMatch <= 0 || length <= rule.shortestMatch) return 0;

    // One pass back from the end: at each earlier place of the last token, how far the match runs
    // back. The first place found with the longest run allowed is the latest and ends the search.
    const llama_token last = history[length - 1];
    int bestEnd = -1;
    int bestRun = rule.shortestMatch - 1;
    for (int end = length - 2; end >= 0; --end) {
        if (history[end] != last) continue;
        int run = 1;
        while (run < rule.longestMatch && end - run >= 0 && history[end - run] == history[length - 1 - run]) ++run;
        if (run > bestRun) {
            bestRun = run;
            bestEnd = end;
            if (run >= rule.longestMatch) break;
        }
    }
    if (bestEnd < 0) return 0;
    const int from = bestEnd + 1;
    const int count = std::min(most, length - from);
    draft.assign(history.begin() + from, history.begin() + from + count);
    return bestRun;
}

void DraftOdds::observe(const std::vector<llama_token>& history) {
    if (pending_.empty() || history.size() <= pendingAt_) return;
    const std::size_t seen = std::min(pending_.size(), history.size() - pendingAt_);
    std::size_t right = 0;
    while (right < seen && history[pendingAt_ + right] == pending_[right]) ++right;
    // Unsettled until a token differs or the whole draft has been written.
    if (right == seen && seen < pending_.size()) return;
    const std::size_t reached = std::min(right + 1, pending_.size());
    auto& counts = counts_[static_cast<std::size_t>(pendingRun_)];
    for (std::size_t at = 0; at < reached; ++at) {
        counts.reached[at] = counts.reached[at] * kDecay + 1.0;
        counts.right[at] = counts.right[at] * kDecay + (at < right ? 1.0 : 0.0);
    }
    pending_.clear();
}

// Measured with engine-bench --steps (see the class comment), rounded up: the cost of a step of
// `width` tokens in one-token steps.
double DraftOdds::stepCost(int width) const {
    if (width <= 1) return 1.0;
    if (quantized_) return 1.3 + 0.3 * (width - 2);
    return 1.4 + 0.4 * (width - 2);
}

int DraftOdds::worthDecoding(const std::vector<llama_token>& history, const std::vector<llama_token>& draft, int run) {
    if (draft.empty() || run <= 0) return 0;
    const int runLength = std::min(run, kRunLengths) - 1;
    if (pending_.empty()) {
        pending_ = draft;
        pendingAt_ = history.size();
        pendingRun_ = runLength;
    }
    const auto& counts = counts_[static_cast<std::size_t>(runLength)];
    // Tokens a step is expected to give with k drafted tokens: the sampled one, and each drafted
    // one as likely as every one before it being right.
    double expected = 1.0;
    double allRight = 1.0;
    double best = 1.0;
    int bestCount = 0;
    const int most = std::min<int>(static_cast<int>(draft.size()), kMostDraftTokens);
    for (int k = 1; k <= most; ++k) {
        allRight *= (counts.right[k - 1] + kPriorRight) / (counts.reached[k - 1] + kPriorReached);
        expected += allRight;
        const double gain = expected / stepCost(k + 1);
        if (gain > best) {
            best = gain;
            bestCount = k;
        }
    }
    return bestCount;
}

}  // namespace kestrive::platform::llama
