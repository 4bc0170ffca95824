#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <llama.h>

#include "platform/llama/engine/helper_threads.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/generation.h"
#include "platform/llama/reply_generation.h"

namespace kestrive::platform::llama {

// Replies generated together: one context with a cache stream per reply, and each model step one
// batch with every running reply's next tokens, so that the weights are read once for all of them.
// A reply that joins has its prompt decoded between steps, in slices of its own, and leaves at its
// end, its cache stream emptied for the next. Each reply keeps its own sampler, record decoder,
// drafts, cap and window (ReplyInProgress), and every row is computed as in a call of its own
// (computeRowsAlike), so a reply is the same bytes as generate() gives it alone.
class SharedSteps {
public:
    // Replies at once, and what each one's cache holds at most.
    static constexpr int kReplies = 8;

    // A schedule for replies of at most `positions` positions each (prompt and cap), whose
    // openings come from `warm` when kept there (may be null). Throws std::runtime_error when
    // llama.cpp cannot make the context.
    SharedSteps(llama_model* model, int positions, WarmOpenings* warm);
    ~SharedSteps();

    bool full() const;
    bool empty() const;

    // A reply to `request`, known by `id`, starts; false when no stream is free or it needs more
    // positions than a stream holds. A reply that fails before anything is decoded (a prompt too
    // long) has ended already, with that failure.
    bool join(std::uint64_t id, const ReplyRequest& request);

    // One turn: a slice of the oldest prompt still to decode, then one step of every reply past
    // its prompt. A reply that fails ends with its failure; the others go on.
    void turn();

    // A reply that ended, or failed (then `failure` holds what it threw), and left the schedule.
    struct Ended {
        std::uint64_t id = 0;
        Generation generation;
        std::exception_ptr failure;
        int warmTokens = 0;  // prompt tokens that came from a warm opening
    };
    std::vector<Ended> takeEnded();

    // Ids of the replies running.
    std::vector<std::uint64_t> running() const;

    // The reply known by `id` leaves now (its client went away).
    void leave(std::uint64_t id);

private:
    struct Reply;
    // A reply whose step is whole, its rows of logits, and what its draws made of them.
    struct Drawing {
        Reply* reply;
        std::vector<const float*> rows;
        llama_pos refused = -1;
        std::exception_ptr failure;
    };
    void advanceOldestPrompt();
    bool decodeStep(const std::vector<Reply*>& stepping);
    std::vector<Drawing> stepsDecoded(const std::vector<Reply*>& stepping, bool decoded);
    void draw(std::vector<Drawing>& drawing);
    void decodePromptSlice(Reply& reply);
    void end(Reply& reply, std::exception_ptr failure);
    void closeGaps();
    void next(Reply& reply);
    llama_seq_id sequenceOf(const Reply& reply) const;

    llama_model* model_;
    int positions_;
    WarmOpenings* warm_;
    RequestContext context_;
    llama_batch batch_;
    std::vector<std::unique_ptr<Reply>> replies_;  // a slot per stream, empty when free
    std::vector<Ended> ended_;
    HelperThreads helpers_;  // declared last: stopped before what their draws read
};

}  // namespace kestrive::platform::llama
