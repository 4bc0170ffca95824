/*
 * Collects the tokens whose bytes the record syntax accepts one after another from a given match
 * state, walking byte tries so that tokens with a common prefix share its steps.
 */
#include "platform/llama/admitted_tokens.h"

#include <algorithm>

namespace kestrive::platform::llama {

AdmittedTokens::AdmittedTokens(const RecordSyntax& syntax, const VocabularyIndex& index)
    : syntax_(syntax),
      index_(index) {}

void AdmittedTokens::collect(const RecordSyntax::MatchState& state, TokenSet& out) {
    // Only a refused draw needs the whole vocabulary: a reply whose every draw the record admits
    // never builds the tables.
    if (!tables_) {
        tables_ = &index_.records();
        // Slot 0 holds the starting state, hence the extra one: a longest of 3 needs slots 0 to 3.
        path_.resize(std::max(tables_->pieces.longest, tables_->stringExits.longest) + 1);
    }
    if (RecordSyntax::isPlainStringBody(state)) {
        // The ready-made set replaces whatever `out` held; the walk then only adds to it.
        out.assign(tables_->plainString);
        walk(tables_->stringExits, state, out);
        return;
    }
    out.clear();
    walk(tables_->pieces, state, out);
}

void AdmittedTokens::walk(const VocabularyIndex::Trie& trie, const RecordSyntax::MatchState& state, TokenSet& out) {
    path_[0] = state;
    const auto& nodes = trie.nodes;
    for (std::size_t at = 0; at < nodes.size();) {
        const auto& node = nodes[at];
        auto& next = path_[node.depth];
        // Parents precede their children, so the slot above still holds the parent's state;
        // copying it leaves that state intact for siblings.
        next = path_[node.depth - 1];
        if (!syntax_.step(next, node.byte)) {
            // A refused byte rules out every token continuing through it, so the whole subtree is
            // skipped.
            at = node.end;
            continue;
        }
        for (auto position = node.tokensBegin; position < node.tokensEnd; ++position) out.insert(trie.tokens[position]);
        ++at;
    }
}

}  // namespace kestrive::platform::llama
