#include "platform/llama/model_file/gguf_preflight.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <gguf.h>
#include <llama.h>

#include "platform/llama/model_file/gguf_header.h"

namespace kestrive::platform::llama {
namespace {

using GgufPtr = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

// llama.cpp maps the whole file and faults all of it in on every load, so bytes past the last
// tensor are read for nothing on every request. Writers pad the last tensor only to the
// alignment; this much more is let through for tools that append a little, and costs a few
// milliseconds per request at worst.
constexpr std::uint64_t kTailSlack = std::uint64_t(64) << 20;

// llama.cpp's own bound on a model's block count (LLAMA_MAX_LAYERS, not in its public headers).
constexpr double kMaxLayers = 512;

// GGUF stores a number in whichever width the writer chose; llama.cpp's checks are on the value.
std::optional<double> number(const gguf_context* gguf, const std::string& key) {
    const auto id = gguf_find_key(gguf, key.c_str());
    if (id < 0) return std::nullopt;
    switch (gguf_get_kv_type(gguf, id)) {
    case GGUF_TYPE_UINT8: return gguf_get_val_u8(gguf, id);
    case GGUF_TYPE_INT8: return gguf_get_val_i8(gguf, id);
    case GGUF_TYPE_UINT16: return gguf_get_val_u16(gguf, id);
    case GGUF_TYPE_INT16: return gguf_get_val_i16(gguf, id);
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(gguf, id);
    case GGUF_TYPE_INT32: return gguf_get_val_i32(gguf, id);
    case GGUF_TYPE_UINT64: return static_cast<double>(gguf_get_val_u64(gguf, id));
    case GGUF_TYPE_INT64: return static_cast<double>(gguf_get_val_i64(gguf, id));
    case GGUF_TYPE_FLOAT32: return gguf_get_val_f32(gguf, id);
    case GGUF_TYPE_FLOAT64: return gguf_get_val_f64(gguf, id);
    default: return std::nullopt;
    }
}

std::optional<std::string> text(const gguf_context* gguf, const char* key) {
    const auto id = gguf_find_key(gguf, key);
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_STRING) return std::nullopt;
    return gguf_get_val_str(gguf, id);
}

// Every request reads the vocabulary into its index, a trie of every token's text, and bounds a
// prompt by the longest token times the window: a token of 256 KiB, 253 of them, cost 7 to 17 s
// and 1.7 to 3 GB a request. Real vocabularies, llama.cpp's 19 (30k to 262k tokens, the vocabularies
// of gpt-2, llama, qwen2, gemma, command-r, deepseek, falcon, starcoder among them), hold tokens of at
// most 1 KiB and at most 2.8 MB of token text (command-r's), 5.1 MB of merges (gemma's). Beyond
// 64 times the longest and about three times the most text, a vocabulary is no real one. At the
// bound a request costs about a second and 300 MB more.
constexpr std::size_t kLongestTokenBytes = std::size_t(64) << 10;
constexpr std::size_t kMostTokenTextBytes = std::size_t(8) << 20;
constexpr std::size_t kMostMergeTextBytes = std::size_t(16) << 20;

// Whether the array of strings at `key`, if there is one, keeps within both bounds.
bool textsWithin(const gguf_context* gguf, const char* key, std::size_t longest, std::size_t most) {
    const auto id = gguf_find_key(gguf, key);
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != GGUF_TYPE_STRING)
        return true;
    std::size_t total = 0;
    for (std::size_t i = 0; i < gguf_get_arr_n(gguf, id); ++i) {
        const auto length = std::strlen(gguf_get_arr_str(gguf, id, i));
        if (length > longest) return false;
        total += length;
        if (total > most) return false;
    }
    return true;
}

bool vocabularyTextWithinReason(const gguf_context* gguf) {
    return textsWithin(gguf, "tokenizer.ggml.tokens", kLongestTokenBytes, kMostTokenTextBytes) &&
           textsWithin(gguf, "tokenizer.ggml.merges", 2 * kLongestTokenBytes + 1, kMostMergeTextBytes);
}

// Asserted when the vocabulary is built: two tokens with the same text.
bool tokensAreDistinct(const gguf_context* gguf) {
    const auto id = gguf_find_key(gguf, "tokenizer.ggml.tokens");
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != GGUF_TYPE_STRING)
        return true;
    const auto count = gguf_get_arr_n(gguf, id);
    std::unordered_set<std::string_view> seen;
    seen.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!seen.insert(gguf_get_arr_str(gguf, id, i)).second) return false;
    return true;
}

// Aborts while the vocabulary is built: a WordPiece tokenizer has no byte tokens to decode.
bool byteTokensFitTokenizer(const gguf_context* gguf) {
    if (text(gguf, "tokenizer.ggml.model") != "bert") return true;
    const auto id = gguf_find_key(gguf, "tokenizer.ggml.token_type");
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != GGUF_TYPE_INT32)
        return true;
    const auto* types = static_cast<const std::int32_t*>(gguf_get_arr_data(gguf, id));
    for (std::size_t i = 0; i < gguf_get_arr_n(gguf, id); ++i)
        if (types[i] == LLAMA_TOKEN_TYPE_BYTE) return false;
    return true;
}

// Asserted while hyperparameters are read.
bool blockCountInRange(const gguf_context* gguf, const std::string& architecture) {
    const auto blocks = number(gguf, architecture + ".block_count");
    return !blocks || (*blocks >= 1 && *blocks <= kMaxLayers);
}

// Asserted inside the first decode, long after loading succeeded. `!(x >= 0)` also catches NaN.
bool normEpsilonsNonNegative(const gguf_context* gguf, const std::string& architecture) {
    for (const char* key : {".attention.layer_norm_rms_epsilon", ".attention.layer_norm_epsilon"}) {
        const auto epsilon = number(gguf, architecture + key);
        if (epsilon && !(*epsilon >= 0)) return false;
    }
    return true;
}

}  // namespace

bool passesPreflight(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;

    // Before llama.cpp reads a byte of it.
    const auto layout = readGgufHeader(path);
    if (!layout || layout->fileSize - layout->dataEnd > kTailSlack) return false;

    // Metadata only: the tensors stay on disk.
    const GgufPtr gguf(gguf_init_from_file(path.c_str(), {/*no_alloc=*/true, /*ctx=*/nullptr}), gguf_free);
    if (!gguf) return false;

    const auto architecture = text(gguf.get(), "general.architecture");
    if (!architecture) return false;

    return vocabularyTextWithinReason(gguf.get()) && tokensAreDistinct(gguf.get()) && byteTokensFitTokenizer(gguf.get()) &&
           blockCountInRange(gguf.get(), *architecture) && normEpsilonsNonNegative(gguf.get(), *architecture);
}

}  // namespace kestrive::platform::llama
