#pragma once

#include <string>
#include <vector>

#include <llama.h>

#include "platform/llama/decoding/admitted_tokens.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/decoding/token_set.h"
#include "platform/llama/decoding/vocabulary_index.h"

namespace kestrive::platform::llama {

// One reply read against its record as tokens come: which tokens may come next, and, where the
// record allows only one continuation (keys, quotes, colons, commas, closing brackets), its
// bytes appended without sampling and the tokens that spell them, to decode in one batch.
class RecordDecoder {
public:
    // `vocab` tokenizes forced text as the model would have; without one, the longest pieces
    // the trie finds spell it.
    RecordDecoder(const RecordSyntax& syntax, const VocabularyIndex& index, const llama_vocab* vocab);

    // The bytes every reply opens with (the opening brace, the first key), appended to `text`,
    // and the tokens that spell them put in `batch`.
    void begin(std::string& text, std::vector<llama_token>& batch);

    bool admits(llama_token token) const { return admitted_.admits(state_, token); }

    // Every token admitted next.
    const TokenSet& admittedTokens() {
        admitted_.collect(state_, set_);
        return set_;
    }

    // Moves past `token`, which must be admitted, and past the bytes that must follow it.
    // Appends all those bytes to `text`, and to `batch` (emptied first) the tokens that spell
    // them: `token` and the forced text's tokens, or one tokenization of them together where
    // the tokenizer merges across the seam. Throws GenerationError decodingFailure when no
    // token spells a forced byte.
    void accept(llama_token token, std::string& text, std::vector<llama_token>& batch);

    bool isComplete() const { return RecordSyntax::isComplete(state_); }

    // How many of `tokens`, from the first, the record admits one after another with no text
    // forced after any of them: those a draft may offer, since each, once accepted, is decoded
    // as it stands. The decoder's own state does not move.
    int admittedUnforced(const std::vector<llama_token>& tokens);

private:
    bool tokenizeTogether(std::string_view text, std::vector<llama_token>& batch);
    void appendLongestPieces(std::string_view text, std::vector<llama_token>& batch) const;

    const RecordSyntax& syntax_;
    const VocabularyIndex& index_;
    const llama_vocab* vocab_;
    AdmittedTokens admitted_;
    RecordSyntax::MatchState state_;
    TokenSet set_;
    std::string forced_;   // kept between tokens so that steady decoding allocates nothing
    std::string seam_;
};

}  // namespace kestrive::platform::llama
