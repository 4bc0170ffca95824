#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <llama.h>

namespace kestrive::platform::llama {

// The most drafted tokens one step decodes after its sampled token.
constexpr int kMostDraftTokens = 7;

// How a draft is looked up: the reply's last tokens are looked for earlier in what the model has
// read (the prompt and the reply so far), the longest run first, and the tokens that followed the
// latest such run are the draft. The tasks copy names, titles and times from their request, and a
// small model repeats its own phrases, so the draft is often what the model writes next.
struct DraftRule {
    int longestMatch = 8;   // tokens of the reply's end looked for
    int shortestMatch = 1;  // a single token's match drafts too; the odds weigh it (DraftOdds)
    int mostTokens = kMostDraftTokens;
};

// Replaces `draft` with the tokens that followed the latest earlier occurrence of the longest run
// of `history`'s last tokens that `rule` allows, at most `most` of them (and rule.mostTokens),
// and returns the run's length. Empty, and 0, when no run of rule.shortestMatch tokens occurs
// earlier.
int lookUpDraft(const std::vector<llama_token>& history, const DraftRule& rule, int most,
                std::vector<llama_token>& draft);

// Whether a draft is worth decoding, from how this request's own lookups came out. A step that
// decodes drafted tokens is wider, and a wider step costs more than reading the weights once would
// suggest, since its rows are computed as each would be alone: on 4 cores of an EPYC
// (engine-bench --steps), quantized weights (Q8_0, Q4_0, Q4_K_M) took 1.2-1.4 times a one-token
// step for two tokens, 1.7-2.3 for four and 2.8-4.1 for eight, F16 weights 1.4, 2.1 and 3.7. So
// a draft is decoded only as far as the tokens it is expected to give pay for the width. Every
// lookup is checked against what the model went on to write, decoded or not: a request whose
// drafts miss (random weights, text the prompt does not hold) stops paying for them after a few
// misses, and one whose drafts start to hit takes them up again. A lookup that matched a longer
// run is more often right (a title being copied against a common word), so the odds are kept
// apart by the run's length. They depend only on the tokens, so a request's reply does not
// depend on the machine's load.
class DraftOdds {
public:
    explicit DraftOdds(bool quantizedWeights) : quantized_(quantizedWeights) {}

    // Settles the remembered lookup against the tokens `history` now holds after it.
    void observe(const std::vector<llama_token>& history);

    // Remembers a lookup made at the end of `history` on a match of `run` tokens, unless one is
    // still unsettled, and returns how many of its tokens, from the first, are worth decoding now.
    int worthDecoding(const std::vector<llama_token>& history, const std::vector<llama_token>& draft, int run);

private:
    double stepCost(int width) const;

    // Runs of 1, 2, 3, and 4 or more tokens.
    static constexpr int kRunLengths = 4;
    struct Counts {
        // Decayed counts, per drafted position, of lookups that reached it and of those right there.
        std::array<double, kMostDraftTokens> reached{};
        std::array<double, kMostDraftTokens> right{};
    };

    bool quantized_;
    std::vector<llama_token> pending_;
    std::size_t pendingAt_ = 0;
    int pendingRun_ = 0;
    std::array<Counts, kRunLengths> counts_{};
};

}  // namespace kestrive::platform::llama
