#include "platform/llama/admitted_tokens.h"

namespace kestrive::platform::llama {

AdmittedTokens::AdmittedTokens(const RecordSyntax& syntax, const VocabularyIndex& index)
    : syntax_(syntax), index_(index), tables_(index.records()), path_(tables_.longestPiece + 1) {}

void AdmittedTokens::collect(const RecordSyntax::MatchState& state, TokenSet& out) {
    if (RecordSyntax::isPlainStringBody(state)) {
        out.assign(tables_.plainString);
        for (const llama_token token : tables_.stringExits)
            if (syntax_.admits(state, index_.piece(token))) out.insert(token);
        return;
    }
    out.clear();
    path_[0] = state;
    const auto& trie = tables_.trie;
    for (std::size_t at = 0; at < trie.size();) {
        const auto& node = trie[at];
        auto& next = path_[node.depth];
        next = path_[node.depth - 1];
        if (!syntax_.step(next, node.byte)) {
            at = node.end;
            continue;
        }
        for (auto position = node.tokensBegin; position < node.tokensEnd; ++position) out.insert(tables_.sortedTokens[position]);
        ++at;
    }
}

}  // namespace kestrive::platform::llama
