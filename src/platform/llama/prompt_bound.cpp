#include "platform/llama/prompt_bound.h"

#include <cstdint>
#include <string>

#include <llama.h>

#include "platform/llama/generation.h"

namespace kestrive::platform::llama {
namespace {

// The prompt is tokenized without parsing special tokens, so control tokens and the unknown
// token never come from its text.
constexpr int kNotFromPlainText = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN;

// Whitespace next to such a token is taken into it, however much there is.
constexpr int kSwallowsSpaces = LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP;

std::size_t pieceLength(const llama_vocab* vocab, llama_token token) {
    char buffer[256];
    // special=true: a user-defined token's text is its piece.
    const int32_t length = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, /*special=*/true);
    return static_cast<std::size_t>(length < 0 ? -static_cast<int64_t>(length) : length);
}

// A BPE vocabulary without a token for some byte drops that byte from the text.
bool everyByteBecomesAToken(const llama_vocab* vocab) {
    for (int byte = 0; byte < 256; ++byte) {
        const char text = static_cast<char>(byte);
        llama_token tokens[8];
        const int32_t count = llama_tokenize(vocab, &text, 1, tokens, 8, /*add_special=*/false, /*parse_special=*/false);
        if (count == 0) return false;
    }
    return true;
}

}  // namespace

std::size_t longestFittingPromptBytes(const llama_vocab* vocab) {
    const auto type = llama_vocab_type(vocab);
    if (type != LLAMA_VOCAB_TYPE_SPM && type != LLAMA_VOCAB_TYPE_BPE) return SIZE_MAX;
    if (type == LLAMA_VOCAB_TYPE_BPE && !everyByteBecomesAToken(vocab)) return SIZE_MAX;

    std::size_t longest = 1;
    const int32_t count = llama_vocab_n_tokens(vocab);
    for (llama_token token = 0; token < count; ++token) {
        const int attributes = llama_vocab_get_attr(vocab, token);
        if (attributes & kNotFromPlainText) continue;
        if (attributes & kSwallowsSpaces) return SIZE_MAX;
        const auto length = pieceLength(vocab, token);
        if (length > longest) longest = length;
    }
    if (longest > SIZE_MAX / kContextWindow) return SIZE_MAX;
    return longest * kContextWindow;
}

}  // namespace kestrive::platform::llama
