#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "platform/llama/decoding/token_set.h"

namespace kestrive::platform::llama {

// A model's tokens as the reply spells them, read from llama.cpp once per process, and what
// matching a record needs of them: every piece in a byte trie, and the tokens a string's body
// always admits. A vocabulary comes from an untrusted file: a piece of any length costs time
// linear in it and no stack.
class VocabularyIndex {
public:
    // A byte trie, its nodes in preorder: a node's subtree runs from it to `end`, so a walk that
    // finds a byte refused skips everything below it in one step.
    struct TrieNode {
        std::uint32_t depth;        // bytes from the root: the node spells a text's first `depth` bytes
        std::uint32_t end;          // one past the last node of its subtree
        std::uint32_t tokensBegin;  // the tokens whose text ends here, in `tokens`
        std::uint32_t tokensEnd;
        unsigned char byte;
    };
    struct Trie {
        std::vector<TrieNode> nodes;
        std::vector<llama_token> tokens;  // by text
        std::uint32_t longest = 0;        // the longest text's length
    };

    // What a draw refused inside a string's body needs, built on first use.
    struct StringTables {
        // Inside a string, no escape or character half done, these tokens are admitted whatever
        // record is being read: printable, no quote or backslash, well-formed UTF-8 but perhaps
        // for a last character they leave unfinished.
        TokenSet plainString;
        // The tokens that leave the string or begin an escape there, after a printable, whole
        // prefix that leaves the string's state as it was: keyed by what follows that prefix,
        // which is all that decides.
        Trie stringExits;
    };

    // The index of `vocab`, built on first use and kept for the process.
    static const VocabularyIndex& of(const llama_vocab* vocab);

    // An index over given pieces, for vocabularies that no model file holds.
    VocabularyIndex(const std::vector<std::string>& pieces, const std::vector<bool>& endsGeneration);

    int size() const { return static_cast<int>(ends_.size()) - 1; }
    std::string_view piece(llama_token token) const {
        const auto index = static_cast<std::size_t>(token);
        return std::string_view(bytes_).substr(ends_[index], ends_[index + 1] - ends_[index]);
    }
    bool endsGeneration(llama_token token) const { return endsGeneration_[static_cast<std::size_t>(token)]; }

    // Each built on first use, apart: a reply whose every draw is admitted needs neither, and
    // sorting every piece into the trie costs most, so a draw refused in a string's body does
    // not pay for it.
    // Replies generated together draw on threads of their own: the first to need a table builds
    // it, the others wait for it.
    const StringTables& stringTables() const;
    // Every piece a reply may hold: not empty, not an end of generation.
    const Trie& pieces() const;

    // A fresh index of `vocab`; of() keeps one per process.
    explicit VocabularyIndex(const llama_vocab* vocab);

private:
    void checkIndexable() const;
    void buildStringTables() const;
    void buildPieces() const;
    bool isRecordPiece(llama_token token) const;

    std::string bytes_;                 // every piece, end to end
    std::vector<std::size_t> ends_;     // piece i is bytes_[ends_[i], ends_[i + 1])
    std::vector<bool> endsGeneration_;
    mutable std::once_flag stringTablesBuilt_, piecesBuilt_;
    mutable std::unique_ptr<StringTables> stringTables_;
    mutable std::unique_ptr<Trie> pieces_;
};

}  // namespace kestrive::platform::llama
