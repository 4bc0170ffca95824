#include "platform/llama/prompt_bound.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>

#include <llama.h>

#include "platform/llama/generation.h"
#include "platform/llama/decoding/vocabulary_index.h"

namespace kestrive::platform::llama {
namespace {

// The prompt is tokenized without parsing special tokens, so control tokens and the unknown
// token never come from its text.
constexpr int kNotFromPlainText = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN;

// Whitespace next to such a token is taken into it, however much there is.
constexpr int kSwallowsSpaces = LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP;

// Some well-formed UTF-8 holding `byte`, or empty for a byte that well-formed text never holds.
std::string characterWith(unsigned char byte) {
    const auto text = [](std::initializer_list<int> bytes) {
        std::string out;
        for (const int b : bytes) out.push_back(static_cast<char>(b));
        return out;
    };
    if (byte < 0x80) return text({byte});
    if (byte < 0xC0) return text({0xC2, byte});
    if (byte < 0xC2) return {};
    if (byte < 0xE0) return text({byte, 0x80});
    if (byte == 0xE0) return text({0xE0, 0xA0, 0x80});
    if (byte < 0xF0) return text({byte, 0x80, 0x80});
    if (byte == 0xF0) return text({0xF0, 0x90, 0x80, 0x80});
    if (byte <= 0xF4) return text({byte, 0x80, 0x80, 0x80});
    return {};
}

// A BPE vocabulary without a token for some byte drops that byte from the text. The prompt
// arrives as JSON, so only bytes of well-formed UTF-8 are asked about.
bool everyByteBecomesAToken(const llama_vocab* vocab) {
    for (int byte = 0; byte < 256; ++byte) {
        const auto text = characterWith(static_cast<unsigned char>(byte));
        if (text.empty()) continue;
        llama_token tokens[8];
        const int32_t count = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens, 8,
                                             /*add_special=*/false, /*parse_special=*/false);
        if (count == 0) return false;
    }
    return true;
}

}  // namespace

std::size_t longestFittingPromptBytes(const llama_vocab* vocab) try {
    const auto type = llama_vocab_type(vocab);
    if (type != LLAMA_VOCAB_TYPE_SPM && type != LLAMA_VOCAB_TYPE_BPE) return SIZE_MAX;
    if (type == LLAMA_VOCAB_TYPE_BPE && !everyByteBecomesAToken(vocab)) return SIZE_MAX;

    // The pieces the record decoder reads are rendered without special text, but llama.cpp
    // renders only control and unknown tokens differently so (as nothing): every other token's
    // piece is the text it stands for either way, and the index the process needs anyway has
    // them all.
    const auto& index = VocabularyIndex::of(vocab);
    std::size_t longest = 1;
    for (llama_token token = 0; token < index.size(); ++token) {
        const int attributes = llama_vocab_get_attr(vocab, token);
        if (attributes & kNotFromPlainText) continue;
        if (attributes & kSwallowsSpaces) return SIZE_MAX;
        longest = std::max(longest, index.piece(token).size());
    }
    if (longest > SIZE_MAX / kContextWindow) return SIZE_MAX;
    return longest * kContextWindow;
} catch (const std::exception&) {
    // llama.cpp's tokenizers throw on text they cannot read.
    return SIZE_MAX;
}

}  // namespace kestrive::platform::llama
