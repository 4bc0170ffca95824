#include "platform/llama/shared_steps.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/llama/reply_in_progress.h"

namespace kestrive::platform::llama {
namespace {

// While other replies are running, a prompt joins in slices of this many tokens, one between two
// of their steps: each slice holds their next step up by about a step of its own (a 0.5B model
// decodes 32 prompt tokens in about the time of three one-token steps), where a whole prompt of a
// few hundred tokens would hold them up by a second. Shorter slices would cost the prompt more:
// ggml's matrix kernels run a 32-token batch at about 0.8 of a 512-token one. A whole number of
// 8, as decodeShared splits (request_context.cpp), so that the split changes no number.
constexpr int kPromptSliceTokens = 32;

void add(llama_batch& batch, llama_token token, llama_pos position, llama_seq_id sequence, bool logits) {
    const int i = batch.n_tokens++;
    batch.token[i] = token;
    batch.pos[i] = position;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = sequence;
    batch.logits[i] = logits;
}

}  // namespace

struct SharedSteps::Reply {
    std::uint64_t id = 0;
    std::unique_ptr<RecordSyntax> syntax;  // before the reply, which reads it
    std::optional<ReplyInProgress> reply;
    ReplyStep step;
    llama_pos decoded = 0;       // positions its cache stream holds
    bool promptDone = false;
    bool openingDone = false;
    int warmTokens = 0;
    std::size_t stepDone = 0;    // rows of its step decoded so far
    std::size_t firstRow = 0;    // where its rows stand in the call decoded last
    std::size_t rows = 0;        // and how many they are
    std::vector<float> kept;     // its step's output logits, while the step is decoded in pieces
};

SharedSteps::SharedSteps(llama_model* model, int positions, WarmOpenings* warm)
    : model_(model),
      positions_(positions),
      warm_(warm),
      context_(makeRequestContext(model, positions, kReplies)),
      batch_(llama_batch_init(kBatchTokens, 0, 1)),
      replies_(kReplies) {}

SharedSteps::~SharedSteps() { llama_batch_free(batch_); }

bool SharedSteps::full() const {
    return std::all_of(replies_.begin(), replies_.end(), [](const auto& reply) { return reply != nullptr; });
}

bool SharedSteps::empty() const {
    return std::none_of(replies_.begin(), replies_.end(), [](const auto& reply) { return reply != nullptr; });
}

std::vector<std::uint64_t> SharedSteps::running() const {
    std::vector<std::uint64_t> ids;
    for (const auto& reply : replies_)
        if (reply) ids.push_back(reply->id);
    return ids;
}

bool SharedSteps::join(std::uint64_t id, const ReplyRequest& request) {
    // Streams are taken in order and kept so (end() moves the last into a freed one): llama.cpp
    // computes the rows of consecutive streams together, and others in batches of their own.
    const auto free = std::find(replies_.begin(), replies_.end(), nullptr);
    if (free == replies_.end()) return false;
    auto joining = std::make_unique<Reply>();
    joining->id = id;
    try {
        auto layout = layOut(model_, request);
        joining->syntax = std::move(layout.syntax);
        std::size_t opening = 0;
        auto prompt = tokenizePrompt(llama_model_get_vocab(model_), layout.prompt, kContextWindow, &opening);
        joining->reply.emplace(model_, std::move(prompt), opening, request.options, joining->syntax.get());
        if (joining->reply->positions() > positions_) return false;
        joining->reply->begin(context_.takesBackPositions);
    } catch (...) {
        ended_.push_back({id, {}, std::current_exception(), 0});
        return true;
    }
    if (joining->reply->ended()) {
        ended_.push_back({id, joining->reply->take(), nullptr, 0});
        return true;
    }
    joining->step = joining->reply->nextStep();
    *free = std::move(joining);
    return true;
}

void SharedSteps::end(Reply& reply, std::exception_ptr failure) {
    const auto slot = std::find_if(replies_.begin(), replies_.end(), [&](const auto& r) { return r.get() == &reply; });
    Ended ended{reply.id, {}, failure, reply.warmTokens};
    if (!failure) ended.generation = reply.reply->take();
    ended_.push_back(std::move(ended));
    llama_memory_seq_rm(llama_get_memory(context_.llama.get()), static_cast<llama_seq_id>(slot - replies_.begin()), -1, -1);
    slot->reset();
}

// llama.cpp computes the rows of consecutive streams in one go, and splits a batch at a gap: the
// last running replies move into the streams freed below them, their cache entries copied whole,
// cell for cell. llama.cpp copies them at the start of the next decode, so this comes right before
// one (a step), never before a restore of warm entries, which the copy would overwrite.
void SharedSteps::closeGaps() {
    llama_memory_t memory = llama_get_memory(context_.llama.get());
    for (;;) {
        const auto gap = std::find(replies_.begin(), replies_.end(), nullptr);
        auto last = replies_.end();
        while (last != replies_.begin() && !*(last - 1)) --last;
        if (gap == replies_.end() || last == replies_.begin() || last - 1 < gap) return;
        const auto from = static_cast<llama_seq_id>(last - 1 - replies_.begin());
        llama_memory_seq_cp(memory, from, static_cast<llama_seq_id>(gap - replies_.begin()), -1, -1);
        llama_memory_seq_rm(memory, from, -1, -1);
        *gap = std::move(*(last - 1));
    }
}

void SharedSteps::leave(std::uint64_t id) {
    for (auto& reply : replies_)
        if (reply && reply->id == id) {
            end(*reply, std::make_exception_ptr(std::runtime_error("the reply's client went away")));
            ended_.pop_back();
            return;
        }
}

std::vector<SharedSteps::Ended> SharedSteps::takeEnded() { return std::exchange(ended_, {}); }

void SharedSteps::decodePromptSlice(Reply& reply) {
    llama_context* const llama = context_.llama.get();
    const auto sequence = sequenceOf(reply);
    const auto tokens = reply.step.tokens;
    // The opening as a batch of its own (or from its warm copy), as generate() decodes it.
    const auto decodeRun = [&](std::size_t from, std::size_t count, bool logits) {
        batch_.n_tokens = 0;
        for (std::size_t i = 0; i < count; ++i)
            add(batch_, tokens[from + i], static_cast<llama_pos>(from + i), sequence, logits && i + 1 == count);
        if (decodeRows(context_, batch_, false) != 0) throw std::runtime_error("llama.cpp could not decode the prompt");
    };
    if (!reply.openingDone) {
        reply.openingDone = true;
        const std::size_t opening = reply.step.opening;
        if (opening > 0) {
            if (warm_ && warm_->restore(llama, tokens.first(opening), sequence)) {
                reply.warmTokens = static_cast<int>(opening);
            } else {
                for (std::size_t from = 0, count = 0; from < opening; from += count) {
                    count = static_cast<std::size_t>(promptCallTokens(static_cast<int>(opening - from), kBatchTokens));
                    decodeRun(from, count, false);
                }
                if (warm_) warm_->keep(llama, tokens.first(opening), sequence);
            }
            reply.decoded = static_cast<llama_pos>(opening);
            return;
        }
    }
    const bool othersRunning = std::any_of(replies_.begin(), replies_.end(),
                                           [&](const auto& r) { return r && r.get() != &reply && r->promptDone; });
    const std::size_t rest = tokens.size() - static_cast<std::size_t>(reply.decoded);
    std::size_t slice = static_cast<std::size_t>(
        promptCallTokens(static_cast<int>(rest), othersRunning ? kPromptSliceTokens : kBatchTokens));
    decodeRun(static_cast<std::size_t>(reply.decoded), slice, slice == rest);
    reply.decoded += static_cast<llama_pos>(slice);
    if (reply.decoded == static_cast<llama_pos>(tokens.size())) reply.promptDone = true;
}

void SharedSteps::turn() {
    advanceOldestPrompt();
    const auto anyStepping = std::any_of(replies_.begin(), replies_.end(), [](const auto& r) { return r && r->promptDone; });
    if (!anyStepping) return;
    closeGaps();
    std::vector<Reply*> stepping;
    for (auto& reply : replies_)
        if (reply && reply->promptDone) stepping.push_back(reply.get());
    const bool decoded = decodeStep(stepping);
    auto drawing = stepsDecoded(stepping, decoded);
    draw(drawing);
    for (auto& drawn : drawing) {
        try {
            if (drawn.failure) std::rethrow_exception(drawn.failure);
            drawn.reply->decoded += static_cast<llama_pos>(drawn.reply->step.tokens.size());
            drawn.reply->stepDone = 0;
            if (drawn.refused >= 0) {
                if (!llama_memory_seq_rm(llama_get_memory(context_.llama.get()), sequenceOf(*drawn.reply), drawn.refused, -1))
                    throw std::runtime_error("llama.cpp could not drop a refused draft");
                drawn.reply->decoded = drawn.refused;
            }
            next(*drawn.reply);
        } catch (...) {
            end(*drawn.reply, std::current_exception());
        }
    }
}

void SharedSteps::advanceOldestPrompt() {
    for (auto& reply : replies_) {
        if (!reply || reply->promptDone) continue;
        try {
            decodePromptSlice(*reply);
            if (reply->promptDone) {
                // Its logits are the batch's last row.
                llama_context* const llama = context_.llama.get();
                reply->reply->takeLogits([&](int) { return llama_get_logits_ith(llama, -1); });  // no draft
                next(*reply);
            }
        } catch (...) {
            end(*reply, std::current_exception());
        }
        return;
    }
}

// One call, each reply's rows after the others'. llama.cpp splits a call into pieces that hold as
// many rows of each sequence, each piece reading every weight again; so beside others a reply
// gives one row a call, its forced text over as many calls as it has tokens (their logits kept
// until its step is whole), and it drafts only alone, where a draft's rows ride in the same read.
bool SharedSteps::decodeStep(const std::vector<Reply*>& stepping) {
    const bool alone = stepping.size() == 1;
    batch_.n_tokens = 0;
    for (Reply* reply : stepping) {
        const auto& tokens = reply->step.tokens;
        const std::size_t rows = alone ? tokens.size() - reply->stepDone : 1;
        reply->firstRow = static_cast<std::size_t>(batch_.n_tokens);
        reply->rows = rows;
        for (std::size_t i = reply->stepDone; i < reply->stepDone + rows; ++i)
            add(batch_, tokens[i], reply->decoded + static_cast<llama_pos>(i), sequenceOf(*reply),
                i + static_cast<std::size_t>(reply->step.outputs) >= tokens.size());
    }
    return decodeRows(context_, batch_, true) == 0;
}

// The replies whose step is now whole, with its rows of logits. llama.cpp hands them out here, on
// this thread (llama_get_logits_ith may reorder them); a step decoded over several calls keeps
// each output row's logits as it comes.
std::vector<SharedSteps::Drawing> SharedSteps::stepsDecoded(const std::vector<Reply*>& stepping, bool decoded) {
    llama_context* const llama = context_.llama.get();
    const auto vocabulary = static_cast<std::size_t>(llama_vocab_n_tokens(llama_model_get_vocab(model_)));
    std::vector<Drawing> drawing;
    for (Reply* reply : stepping) {
        try {
            if (!decoded) throw std::runtime_error("llama.cpp could not decode");
            const auto size = reply->step.tokens.size();
            const auto outputs = static_cast<std::size_t>(reply->step.outputs);
            const bool whole = reply->stepDone == 0 && reply->rows == size;
            for (std::size_t r = 0; !whole && r < reply->rows; ++r) {
                const auto row = reply->stepDone + r;
                if (row + outputs < size) continue;
                const float* logits = llama_get_logits_ith(llama, static_cast<int32_t>(reply->firstRow + r));
                if (!logits) throw std::runtime_error("llama.cpp returned no logits");
                reply->kept.resize(outputs * vocabulary);
                std::copy(logits, logits + vocabulary, reply->kept.begin() + static_cast<std::ptrdiff_t>((row + outputs - size) * vocabulary));
            }
            reply->stepDone += reply->rows;
            if (reply->stepDone < size) continue;
            Drawing drawn{reply, {}, -1, nullptr};
            const auto firstOutput = reply->firstRow + reply->rows - outputs;
            for (std::size_t row = 0; row < outputs; ++row)
                drawn.rows.push_back(whole ? llama_get_logits_ith(llama, static_cast<int32_t>(firstOutput + row))
                                           : reply->kept.data() + row * vocabulary);
            drawing.push_back(std::move(drawn));
        } catch (...) {
            end(*reply, std::current_exception());
        }
    }
    return drawing;
}

// Each reply draws from its own rows, on a thread of its own where one of the decode's threads
// runs, which waits idle meanwhile.
void SharedSteps::draw(std::vector<Drawing>& drawing) {
    const auto pool = static_cast<std::size_t>(std::max(llama_n_threads(context_.llama.get()) - 1, 0));
    const auto& workers = context_.threads.workers;
    const std::vector<pid_t> alongside(workers.begin(), workers.begin() + static_cast<std::ptrdiff_t>(std::min(pool, workers.size())));
    helpers_.run(static_cast<int>(drawing.size()), alongside, [&](int i) {
        auto& drawn = drawing[static_cast<std::size_t>(i)];
        try {
            drawn.refused = drawn.reply->reply->takeLogits([&](int row) -> const float* {
                return static_cast<std::size_t>(row) < drawn.rows.size() ? drawn.rows[static_cast<std::size_t>(row)] : nullptr;
            });
        } catch (...) {
            drawn.failure = std::current_exception();
        }
    });
}

// After a step's logits: the reply's next step, drafted only while it runs alone, or its end.
void SharedSteps::next(Reply& reply) {
    if (reply.reply->ended()) {
        end(reply, nullptr);
    } else {
        const auto running = std::count_if(replies_.begin(), replies_.end(), [](const auto& r) { return r != nullptr; });
        reply.step = reply.reply->nextStep(running == 1);
    }
}

llama_seq_id SharedSteps::sequenceOf(const Reply& reply) const {
    const auto slot = std::find_if(replies_.begin(), replies_.end(), [&](const auto& r) { return r.get() == &reply; });
    return static_cast<llama_seq_id>(slot - replies_.begin());
}

}  // namespace kestrive::platform::llama
