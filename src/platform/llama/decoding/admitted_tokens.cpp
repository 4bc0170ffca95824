/*
 * Finds the tokens a record admits next by running its matcher down a trie of token bytes and
 * collecting the tokens at each node it reaches. In a plain string body a ready-made set is copied
 * first, and the walk only adds to it.
 */
#include "platform/llama/decoding/admitted_tokens.h"

#include <algorithm>

namespace kestrive::platform::llama {

AdmittedTokens::AdmittedTokens(const RecordSyntax& syntax, const VocabularyIndex& index)
    : syntax_(syntax),
      index_(index) {}

void AdmittedTokens::collect(const RecordSyntax::MatchState& state, TokenSet& out) {
    // Only a refused draw gets here: the index builds what it needs then, not before.
    if (RecordSyntax::isPlainStringBody(state)) {
        const auto& tables = index_.stringTables();
        out.assign(tables.plainString);
        walk(tables.stringExits, state, out);
        return;
    }
    out.clear();
    walk(index_.pieces(), state, out);
}

void AdmittedTokens::walk(const VocabularyIndex::Trie& trie, const RecordSyntax::MatchState& state, TokenSet& out) {
    if (path_.size() < trie.longest + 1) path_.resize(trie.longest + 1);
    path_[0] = state;
    const auto& nodes = trie.nodes;
    for (std::size_t at = 0; at < nodes.size();) {
        const auto& node = nodes[at];
        auto& next = path_[node.depth];
        // Each node starts from its parent's state, which stays in place while the siblings are
        // tried, because a refused step spoils the copy it ran on.
        next = path_[node.depth - 1];
        if (!syntax_.step(next, node.byte)) {
            at = node.end;
            continue;
        }
        for (auto position = node.tokensBegin; position < node.tokensEnd; ++position) out.insert(trie.tokens[position]);
        ++at;
    }
}

}  // namespace kestrive::platform::llama
