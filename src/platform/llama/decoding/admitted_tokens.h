#pragma once

#include <vector>

#include <llama.h>

#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/decoding/token_set.h"
#include "platform/llama/decoding/vocabulary_index.h"

namespace kestrive::platform::llama {

// Which of a vocabulary's tokens a record admits next. Inside a string's body most of the
// vocabulary is admitted whatever the record, and the index knows which tokens those are; only
// the few that may leave the string are walked, from their quote or backslash on. Anywhere else
// the trie of all pieces is walked. A walk takes one matcher step per node, and a refused byte
// skips every token below it.
class AdmittedTokens {
public:
    AdmittedTokens(const RecordSyntax& syntax, const VocabularyIndex& index);

    bool admits(const RecordSyntax::MatchState& state, llama_token token) const {
        const auto piece = index_.piece(token);
        return !piece.empty() && !index_.endsGeneration(token) && syntax_.admits(state, piece);
    }

    // Replaces `out` with every token admitted after `state`.
    void collect(const RecordSyntax::MatchState& state, TokenSet& out);

private:
    void walk(const VocabularyIndex::Trie& trie, const RecordSyntax::MatchState& state, TokenSet& out);

    const RecordSyntax& syntax_;
    const VocabularyIndex& index_;
    std::vector<RecordSyntax::MatchState> path_;  // the matcher after each byte of the trie path walked
};

}  // namespace kestrive::platform::llama
