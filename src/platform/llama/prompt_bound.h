#pragma once

#include <cstddef>

struct llama_vocab;

namespace kestrive::platform::llama {

// The longest caller prompt, in bytes, that could still tokenize into the context window: no
// token that plain text can become covers more bytes than the longest such token's piece. SIZE_MAX
// for a tokenizer where one token can stand for text of any length (a normalising or WordPiece
// tokenizer's unknown word, a token that swallows the spaces around it, bytes a vocabulary drops).
std::size_t longestFittingPromptBytes(const llama_vocab* vocab);

}  // namespace kestrive::platform::llama
