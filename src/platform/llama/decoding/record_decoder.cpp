/*
 * Follows one reply through its record, moving the matcher state, the reply text and the tokens to
 * decode next forward together. begin() has to come first, since it takes the state past the
 * opening bytes; after that each accept() advances it by the sampled token and then by whatever
 * text is forced. Forced text becomes tokens through the model's tokenizer when the pieces spell
 * the same bytes, and otherwise greedily from the trie.
 */
#include "platform/llama/decoding/record_decoder.h"

#include <climits>
#include <stdexcept>

#include "platform/generation_error.h"

namespace kestrive::platform::llama {

RecordDecoder::RecordDecoder(const RecordSyntax& syntax, const VocabularyIndex& index, const llama_vocab* vocab)
    : syntax_(syntax), index_(index), vocab_(vocab), admitted_(syntax, index), state_(syntax.start()), set_(index.size()) {}

void RecordDecoder::begin(std::string& text, std::vector<llama_token>& batch) {
    batch.clear();
    forced_.clear();
    syntax_.appendForced(state_, forced_);
    text += forced_;
    if (!tokenizeTogether(forced_, batch)) {
        // A refused tokenization can leave its tokens in the batch, and appendLongestPieces only
        // appends.
        batch.clear();
        appendLongestPieces(forced_, batch);
    }
}

void RecordDecoder::accept(llama_token token, std::string& text, std::vector<llama_token>& batch) {
    batch.clear();
    const auto piece = index_.piece(token);
    for (const char c : piece)
        if (!syntax_.step(state_, static_cast<unsigned char>(c))) throw std::logic_error("accepted a token the record refuses");
    text += piece;
    forced_.clear();
    syntax_.appendForced(state_, forced_);
    text += forced_;
    if (forced_.empty()) {
        batch.push_back(token);
        return;
    }
    seam_.assign(piece);
    seam_ += forced_;
    if (tokenizeTogether(seam_, batch)) return;
    batch.clear();
    // The sampled token stands as it is here; only the forced bytes after it still need spelling.
    batch.push_back(token);
    appendLongestPieces(forced_, batch);
}

int RecordDecoder::admittedUnforced(const std::vector<llama_token>& tokens) {
    auto state = state_;
    int count = 0;
    for (const llama_token token : tokens) {
        if (!admitted_.admits(state, token)) break;
        // admits() has just run these bytes from the same state, so no step can fail here.
        for (const char c : index_.piece(token)) syntax_.step(state, static_cast<unsigned char>(c));
        forced_.clear();
        syntax_.appendForced(state, forced_);
        // accept() may tokenize such a token anew together with its forced text, so the count
        // stops before it.
        if (!forced_.empty()) break;
        ++count;
    }
    return count;
}

// The tokenizer's own split of the sampled piece and the forced text together is what the model
// saw in training; taken only when its pieces spell exactly those bytes (an SPM tokenizer, for
// one, puts a space in front).
bool RecordDecoder::tokenizeTogether(std::string_view text, std::vector<llama_token>& batch) {
    // The bound keeps the text's size, and the two extra slots below, within int32_t.
    if (!vocab_ || text.size() > INT32_MAX / 2) return false;
    batch.resize(text.size() + 2);
    const int32_t count = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), batch.data(),
                                         static_cast<int32_t>(batch.size()), /*add_special=*/false,
                                         /*parse_special=*/false);
    if (count <= 0) return false;
    batch.resize(static_cast<std::size_t>(count));
    std::size_t at = 0;
    for (const llama_token token : batch) {
        if (token < 0 || token >= index_.size() || index_.endsGeneration(token)) return false;
        const auto piece = index_.piece(token);
        // `at` grows only by pieces already matched, so it never passes the end of the text and
        // substr cannot throw.
        if (piece.empty() || text.substr(at, piece.size()) != piece) return false;
        at += piece.size();
    }
    return at == text.size();
}

void RecordDecoder::appendLongestPieces(std::string_view text, std::vector<llama_token>& batch) const {
    const auto& pieces = index_.pieces();
    const auto& trie = pieces.nodes;
    while (!text.empty()) {
        // Down the trie along `text`: children sit between a node and its end, in byte order.
        std::size_t at = 0;
        std::size_t end = trie.size();
        std::size_t longest = 0;
        llama_token chosen = LLAMA_TOKEN_NULL;
        for (std::size_t depth = 0; depth < text.size(); ++depth) {
            const auto byte = static_cast<unsigned char>(text[depth]);
            while (at < end && trie[at].byte < byte) at = trie[at].end;
            if (at >= end || trie[at].byte != byte) break;
            // The deepest node that holds a token wins. With only the pieces `a` and `abc`, the
            // text `abd` passes `b`, which holds no token, and fails on `d`: `a` is chosen with
            // length 1, and `bd` is left for the next round.
            if (trie[at].tokensBegin < trie[at].tokensEnd) {
                chosen = pieces.tokens[trie[at].tokensBegin];
                longest = depth + 1;
            }
            end = trie[at].end;
            ++at;
        }
        // The record needs a byte that no token of this vocabulary starts with.
        if (chosen == LLAMA_TOKEN_NULL) throw GenerationError(GenerationError::Case::decodingFailure);
        batch.push_back(chosen);
        text.remove_prefix(longest);
    }
}

}  // namespace kestrive::platform::llama
