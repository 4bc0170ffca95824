/*
 * Checks the grammars that grammarFromSchema builds by running them in llama.cpp's own grammar
 * sampler. A table pairs a schema and a text with the expected verdict, and each pair becomes a
 * parameterised test. The suite loads one model's vocabulary, once its digest matches, and maps
 * every byte value to a token; each test then offers its text to a fresh sampler byte by byte and
 * finally asks whether the text may end. Model, vocabulary and byte map are static state shared by
 * the suite, so suite setup must come before any test. The plain tests at the end examine the
 * grammar text and the converter's exceptions, and need no model.
 */
#include "support/schema_grammar.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>
#include <nlohmann/json.hpp>

#ifndef KESTRIVE_TEST_MODEL_PATH
#error "KESTRIVE_TEST_MODEL_PATH must name stories260K.gguf (the build defines it)"
#endif

namespace {

using kestrive::platform::llama::grammarFromSchema;
using Json = nlohmann::ordered_json;

// Compared as a string with the result of sha256Hex, so it has to stay 64 lowercase hex digits.
// Another model file needs a new digest here, or the whole acceptance suite is skipped.
constexpr const char* kModelSha256 = "270cba1bd5109f42d03350f60406024560464db173c0e387d91f0426d3bd256d";

// A compact SHA-256 so the test can refuse a stale or corrupt model without an extra dependency.
std::string sha256Hex(const std::string& data) {
    static constexpr std::array<std::uint32_t, 64> k = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    // The running state, carried from one block to the next; after the last block it is the
    // digest.
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Valid for n from 1 to 31: at 0 or 32 one of the two shifts would be by the full width of the
    // type, which is undefined. The calls below use 2 to 25.
    const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

    std::string message = data;
    // Taken from the data before padding, because the digest covers the original length in bits.
    // It is 64 bits wide to fill the eight bytes appended below.
    const std::uint64_t bitLength = static_cast<std::uint64_t>(data.size()) * 8;
    // Padding brings the message to 56 bytes past a multiple of 64, leaving room for the length. A
    // 3-byte message gets this byte and 52 zeros, then 8 length bytes: one block. A 56-byte
    // message no longer fits, so it is padded to 120 bytes and takes two blocks.
    message += static_cast<char>(0x80);
    while (message.size() % 64 != 56) message += '\0';
    // The length goes in with its most significant byte first: 3 bytes are 24 bits, so seven zero
    // bytes and then 0x18.
    for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>((bitLength >> shift) & 0xff);

    // The padded size is a whole number of 64-byte blocks, so the reads below stay within the
    // message. Empty data still makes one block.
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::array<std::uint32_t, 64> w{};
        for (int i = 0; i < 16; ++i) {
            for (int j = 0; j < 4; ++j) {
                // Words are read most significant byte first. Without the cast, a byte from 0x80
                // up could be sign-extended where char is signed and overwrite the bits already
                // gathered.
                w[i] = (w[i] << 8) | static_cast<unsigned char>(message[block + 4 * i + j]);
            }
        }
        // Each further word depends on words up to 16 places back, so the first 16 must be filled
        // beforehand and the loop must run upwards. Sums wrap modulo 2^32, as the algorithm
        // requires.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // These names bind to a copy of h, not to h itself: the rounds change the copy while h
        // keeps the state from before the block, which is added back afterwards.
        auto [a, b, c, d, e, f, g, hh] = h;
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables shift down by one place, starting from the last, so that each takes
            // its neighbour's old value. Both sums are computed beforehand because they need the
            // values from before the shift.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The order must match the order of the binding above, since the sums go back into h by
        // index.
        const std::array<std::uint32_t, 8> add = {a, b, c, d, e, f, g, hh};
        for (int i = 0; i < 8; ++i) h[i] += add[i];
    }
    std::string hex;
    for (const std::uint32_t word : h) {
        // Eight digits and the terminating null. The zero padding in the format keeps leading
        // zeros, without which the digest could come out shorter than 64 digits.
        char buffer[9];
        std::snprintf(buffer, sizeof buffer, "%08x", word);
        hex += buffer;
    }
    return hex;
}

// ---- Schemas, in the form our records produce ----

const char* const kWindowName = R"({"title":"GenWindowName","type":"object",
  "properties":{"name":{"type":"string","description":"The window name."},
                "category":{"type":"string","description":"Its category."}},
  "required":["name","category"],"additionalProperties":false})";

// The bound of 8 is tried from both sides in the table, with tags(8) and tags(9); a change here
// needs those calls changed too.
const char* const kTags = R"({"title":"GenTags","type":"object",
  "properties":{"tags":{"type":"array","items":{"type":"string"},"maxItems":8,"description":"Tags."}},
  "required":["tags"],"additionalProperties":false})";

// An array within an array, where the outer one alone has a bound. The table tries it with 24 and
// 25 groups.
const char* const kMerges = R"({"title":"GenMerges","type":"object",
  "properties":{"merges":{"type":"array","items":{"type":"array","items":{"type":"integer"}},"maxItems":24}},
  "required":["merges"],"additionalProperties":false})";

// The same record type used directly and as array items must work (and share one rule).
const char* const kScene = R"({"title":"GenScene","type":"object",
  "properties":{
    "count":{"type":"integer"},
    "lead":{"title":"Person","type":"object",
            "properties":{"name":{"type":"string"},"age":{"type":"integer"}},
            "required":["name","age"],"additionalProperties":false},
    "cast":{"type":"array","items":{"title":"Person","type":"object",
            "properties":{"name":{"type":"string"},"age":{"type":"integer"}},
            "required":["name","age"],"additionalProperties":false}}},
  "required":["count","lead","cast"],"additionalProperties":false})";

// The largest bound the converter allows; llama.cpp's parser limits how deeply groups may nest.
const char* const kWide = R"({"type":"object","properties":{"v":{"type":"array","items":{"type":"integer"},
  "maxItems":500}},"required":["v"],"additionalProperties":false})";

// The smallest record around an integer, so a verdict in the Int cases turns on how the number is
// written: 18 digits pass with either sign, 19 do not.
const char* const kCount = R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"],
  "additionalProperties":false})";

// A key that needs JSON escaping, which then needs GBNF escaping again.
const char* const kOddKey = R"({"type":"object","properties":{"say \"hi\"\\ \u00fc":{"type":"string"}},
  "required":["say \"hi\"\\ \u00fc"],"additionalProperties":false})";

// Builds a compact record with distinct tags: tags(2) gives {"tags":["t0","t1"]}, and 0 gives an
// empty array.
std::string tags(int count) {
    std::string text = R"({"tags":[)";
    for (int i = 0; i < count; ++i) text += (i > 0 ? R"(,"t)" : R"("t)") + std::to_string(i) + '"';
    return text + "]}";
}

// Each group holds two neighbouring numbers: merges(2) gives {"merges":[[0,1],[1,2]]}.
std::string merges(int count) {
    std::string text = R"({"merges":[)";
    for (int i = 0; i < count; ++i) text += (i > 0 ? ",[" : "[") + std::to_string(i) + "," + std::to_string(i + 1) + "]";
    return text + "]}";
}

// One-digit items keep the text short even at the largest bound: sevens(3) gives {"v":[7,7,7]},
// and 500 items take 1007 bytes.
std::string sevens(int count) {
    std::string text = R"({"v":[)";
    for (int i = 0; i < count; ++i) text += i > 0 ? ",7" : "7";
    return text + "]}";
}

// One row of the table. The label becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores. The schema is a borrowed pointer to one of the constants
// above, while the text is owned because some rows build theirs.
struct Case {
    const char* label;
    const char* schema;
    std::string text;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// The cut at 80 bytes keeps rows such as the 500-item array readable in test listings.
void PrintTo(const Case& c, std::ostream* out) {
    const std::string text = c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text;
    *out << c.label << ": " << text << (c.accepted ? " (accepted)" : " (rejected)");
}

// Many rows come in pairs on either side of a rule, so that a grammar that is too loose fails as
// surely as one that is too strict. Indentation is an example: four spaces pass before a key of
// the outer record and five do not, while inside an object of the cast array, three levels deep,
// twelve pass and thirteen do not.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"WindowName", kWindowName, R"({"name":"Main","category":"editor"})", true},
        {"EmptyStrings", kWindowName, R"({"name":"","category":""})", true},
        {"AllEscapes", kWindowName, R"({"name":"q\" b\\ s\/ \b\f\n\r\t \u00e9\u20AC","category":"x"})", true},
        {"SurrogatePairEscape", kWindowName, R"({"name":"\ud83c\udf89","category":"x"})", true},
        {"NonAsciiUtf8", kWindowName, "{\"name\":\"\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89\",\"category\":\"x\"}", true},
        {"DelIsNotAControlChar", kWindowName, "{\"name\":\"a\x7F\",\"category\":\"x\"}", true},
        {"SpaceAfterBrace", kWindowName, R"({ "name":"a","category":"b"})", true},
        {"SpaceAfterColon", kWindowName, R"({"name": "a","category":"b"})", true},
        {"SpaceAfterComma", kWindowName, R"({"name":"a", "category":"b"})", true},
        {"SpaceBeforeBrace", kWindowName, R"({"name":"a","category":"b" })", true},
        {"Indented", kWindowName, "{\n    \"name\": \"a\",\n    \"category\": \"b\"\n}", true},
        {"IndentPastFourALevel", kWindowName, "{\n     \"name\":\"a\",\"category\":\"b\"}", false},
        {"TwoSpaces", kWindowName, R"({"name":  "a","category":"b"})", false},
        {"SpaceThenNewline", kWindowName, "{ \n\"name\":\"a\",\"category\":\"b\"}", false},
        {"TwoNewlines", kWindowName, "{\n\n\"name\":\"a\",\"category\":\"b\"}", false},
        {"TabIndent", kWindowName, "{\n\t\"name\":\"a\",\"category\":\"b\"}", false},
        {"CarriageReturn", kWindowName, "{\r\n\"name\":\"a\",\"category\":\"b\"}", false},
        {"SpaceInsideKey", kWindowName, R"({"name ":"a","category":"b"})", false},
        {"LeadingSpace", kWindowName, R"( {"name":"a","category":"b"})", false},
        {"TrailingNewline", kWindowName, "{\"name\":\"a\",\"category\":\"b\"}\n", false},
        {"PropertiesSwapped", kWindowName, R"({"category":"b","name":"a"})", false},
        {"PropertyMissing", kWindowName, R"({"name":"a"})", false},
        {"ExtraProperty", kWindowName, R"({"name":"a","category":"b","x":"c"})", false},
        {"Unterminated", kWindowName, R"({"name":"a","category":"b")", false},
        {"NumberForString", kWindowName, R"({"name":1,"category":"b"})", false},
        {"RawTab", kWindowName, "{\"name\":\"a\tb\",\"category\":\"x\"}", false},
        {"RawNewline", kWindowName, "{\"name\":\"a\nb\",\"category\":\"x\"}", false},
        {"RawControl01", kWindowName, "{\"name\":\"a\x01\",\"category\":\"x\"}", false},
        {"UnknownEscape", kWindowName, R"({"name":"\x41","category":"x"})", false},
        {"ShortUnicodeEscape", kWindowName, R"({"name":"\u12","category":"x"})", false},
        {"LoneHighSurrogate", kWindowName, R"({"name":"\ud83c","category":"x"})", false},
        {"LoneLowSurrogate", kWindowName, R"({"name":"\udf89","category":"x"})", false},
        {"InvalidUtf8", kWindowName, "{\"name\":\"\x80\",\"category\":\"x\"}", false},

        {"TagsEmpty", kTags, R"({"tags":[]})", true},
        {"TagsOne", kTags, tags(1), true},
        {"TagsAtMax", kTags, tags(8), true},
        {"TagsOverMax", kTags, tags(9), false},
        {"TagsTrailingComma", kTags, R"({"tags":["a",]})", false},
        {"TagsLeadingComma", kTags, R"({"tags":[,"a"]})", false},
        {"TagsNotAString", kTags, R"({"tags":[1]})", false},

        {"Merges", kMerges, R"({"merges":[[1,2],[3]]})", true},
        {"MergesEmptyInner", kMerges, R"({"merges":[[],[0,-5]]})", true},
        {"MergesEmpty", kMerges, R"({"merges":[]})", true},
        {"MergesAtMax", kMerges, merges(24), true},
        {"MergesOverMax", kMerges, merges(25), false},
        {"MergesFlat", kMerges, R"({"merges":[1,2]})", false},
        {"MergesSpaced", kMerges, R"({"merges": [ [1, 2] , [ ] ]})", true},
        {"MergesIndented", kMerges, "{\n  \"merges\": [\n    [\n      1\n    ]\n  ]\n}", true},
        {"MergesSpaceAfterMinus", kMerges, R"({"merges":[[- 2]]})", false},

        {"Scene", kScene, R"({"count":2,"lead":{"name":"Ann","age":30},"cast":[{"name":"Bo","age":7},{"name":"Cy","age":0}]})", true},
        {"SceneIndentedCast", kScene,
         "{\"count\":1,\"lead\":{\"name\":\"A\",\"age\":1},\"cast\":[\n        {\n            \"name\":\"B\",\"age\":2\n        }\n    ]}", true},
        {"SceneCastIndentPastItsDepth", kScene,
         "{\"count\":1,\"lead\":{\"name\":\"A\",\"age\":1},\"cast\":[{\n             \"name\":\"B\",\"age\":2}]}", false},
        {"SceneEmptyCast", kScene, R"({"count":0,"lead":{"name":"Ann","age":30},"cast":[]})", true},
        {"SceneNestedOrder", kScene, R"({"count":0,"lead":{"age":30,"name":"Ann"},"cast":[]})", false},
        {"SceneItemMissingField", kScene, R"({"count":0,"lead":{"name":"Ann","age":30},"cast":[{"name":"Bo"}]})", false},
        {"SceneItemExtraField", kScene, R"({"count":0,"lead":{"name":"A","age":1},"cast":[{"name":"B","age":2,"x":3}]})", false},
        {"SceneLeadNotObject", kScene, R"({"count":0,"lead":"Ann","cast":[]})", false},

        {"WideAtMax", kWide, sevens(500), true},
        {"WideOverMax", kWide, sevens(501), false},

        {"OddKey", kOddKey, "{\"say \\\"hi\\\"\\\\ \xC3\xBC\":\"v\"}", true},
        {"OddKeyUnescaped", kOddKey, "{\"say \"hi\"\\ \xC3\xBC\":\"v\"}", false},

        {"IntZero", kCount, R"({"n":0})", true},
        {"IntMinusZero", kCount, R"({"n":-0})", true},
        {"IntNegative", kCount, R"({"n":-42})", true},
        {"Int18Digits", kCount, R"({"n":999999999999999999})", true},
        {"IntNegative18Digits", kCount, R"({"n":-999999999999999999})", true},
        {"Int19Digits", kCount, R"({"n":1000000000000000000})", false},
        {"IntNegative19Digits", kCount, R"({"n":-1000000000000000000})", false},
        {"IntLeadingZero", kCount, R"({"n":07})", false},
        {"IntDoubleZero", kCount, R"({"n":00})", false},
        {"IntPlus", kCount, R"({"n":+1})", false},
        {"IntMinusOnly", kCount, R"({"n":-})", false},
        {"IntFraction", kCount, R"({"n":1.5})", false},
        {"IntExponent", kCount, R"({"n":1e3})", false},
        {"IntQuoted", kCount, R"({"n":"1"})", false},
    };
    return table;
}

// Samplers come from llama.cpp's C interface and must go back through its own free function, not
// through delete.
struct SamplerDeleter {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// Holds what the parameterised tests share. The members are static because the model is loaded
// once for the suite, while GoogleTest makes a new fixture object for every test.
class GrammarAcceptance : public ::testing::TestWithParam<Case> {
protected:
    // Problems are stored here and reported by SetUp for each test. A missing or different model
    // file leads to a skip; a matching file that cannot be loaded, or lacks byte tokens, leads to
    // a failure.
    static void SetUpTestSuite() {
        // Drops llama.cpp's log output. It is set before the first other call to the library, so
        // that loading is silent as well.
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        // Comes before every early return, so the backend release in TearDownTestSuite has its
        // counterpart even when the tests are skipped.
        llama_backend_init();

        // Binary mode matters for the digest: a newline translation on reading would change the
        // bytes.
        std::ifstream file(KESTRIVE_TEST_MODEL_PATH, std::ios::binary);
        if (!file) {
            skipReason_ = std::string("test model not found at ") + KESTRIVE_TEST_MODEL_PATH;
            return;
        }
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // The check precedes loading, so a file with other contents is reported with both digests
        // and never reaches llama.cpp's loader.
        if (const std::string digest = sha256Hex(bytes); digest != kModelSha256) {
            skipReason_ = std::string("test model at ") + KESTRIVE_TEST_MODEL_PATH + " has sha256 " + digest +
                          ", expected " + kModelSha256;
            return;
        }

        llama_model_params params = llama_model_default_params();
        params.vocab_only = true;  // the grammar engine needs token pieces, not weights
        model_ = llama_model_load_from_file(KESTRIVE_TEST_MODEL_PATH, params);
        if (model_ == nullptr) {
            setupError_ = "llama.cpp could not load the test model";
            return;
        }
        // The vocabulary belongs to the model: it is not freed separately and must not be used
        // once the model is gone.
        vocab_ = llama_model_get_vocab(model_);

        // Feeding text byte by byte through byte tokens makes any string expressible, independent
        // of how the tokenizer would split it.
        byteTokens_.fill(LLAMA_TOKEN_NULL);
        // Ordinary tokens are passed over even if their text is one character long; the map takes
        // tokens marked as byte tokens.
        for (llama_token id = 0; id < llama_vocab_n_tokens(vocab_); ++id) {
            if ((llama_vocab_get_attr(vocab_, id) & LLAMA_TOKEN_ATTR_BYTE) == 0) continue;
            char piece[8];
            // The call returns the piece's length, or a negative number if the buffer is too
            // small, so comparing with 1 rules out both longer pieces and errors.
            if (llama_token_to_piece(vocab_, id, piece, sizeof piece, 0, true) == 1) {
                // The cast keeps the index between 0 and 255; with a signed char, bytes from 0x80
                // up would give a negative index.
                byteTokens_[static_cast<unsigned char>(piece[0])] = id;
            }
        }
        // All 256 entries must be present, because the table holds non-ASCII text, control
        // characters and an invalid UTF-8 byte, and firstRefusal looks tokens up without checking
        // them.
        for (const llama_token id : byteTokens_) {
            if (id == LLAMA_TOKEN_NULL) setupError_ = "the test model lacks a byte token for some byte";
        }
    }

    // Also runs after a setup that stopped early, hence the null check. The model is freed before
    // the backend, and the pointers are cleared so that none is left dangling.
    static void TearDownTestSuite() {
        if (model_ != nullptr) llama_model_free(model_);
        model_ = nullptr;
        vocab_ = nullptr;
        llama_backend_free();
    }

    // A skip or a fatal failure here keeps the test body from running, so the body can rely on a
    // loaded vocabulary and a full byte map.
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    // Asks about one token without moving the grammar on. The candidate starts with a finite
    // logit, and the sampler sets it to minus infinity if the grammar forbids the token.
    static bool admits(llama_sampler* sampler, llama_token token) {
        llama_token_data candidate{token, 0.0f, 0.0f};
        llama_token_data_array candidates{&candidate, 1, -1, false};
        llama_sampler_apply(sampler, &candidates);
        return candidate.logit != -INFINITY;
    }

    // nullopt when the grammar admits the whole text and may stop there; otherwise where it refused.
    static std::optional<std::string> firstRefusal(llama_sampler* sampler, const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const llama_token token = byteTokens_[static_cast<unsigned char>(text[i])];
            // The question comes before the accept call, which expects a token that the grammar
            // allows. The message gives the position and the text already admitted: a refusal at
            // byte 6 of {"n":07} would read: refused byte 6 after: {"n":0
            if (!admits(sampler, token)) return "refused byte " + std::to_string(i) + " after: " + text.substr(0, i);
            llama_sampler_accept(sampler, token);
        }
        // Without this step an unfinished record would pass, since each of its bytes is a valid
        // continuation. The Unterminated row, which lacks its closing brace, depends on it.
        if (!admits(sampler, llama_vocab_eos(vocab_))) return std::string("cannot end after the whole text");
        return std::nullopt;
    }

    static inline llama_model* model_ = nullptr;
    static inline const llama_vocab* vocab_ = nullptr;
    // Zero is a valid token id, so setup fills the array with the null token before the scan; an
    // entry left unset can then be told from token 0.
    static inline std::array<llama_token, 256> byteTokens_{};
    // At most one of these two strings is set: a skip reason ends the setup before any error can
    // be recorded. Both empty means the tests can run.
    static inline std::string skipReason_;
    static inline std::string setupError_;
};

TEST_P(GrammarAcceptance, MatchesExpectedVerdict) {
    const Case& c = GetParam();
    // The schema is parsed into the ordered JSON type, which keeps properties as written. The
    // grammar fixes that order, as the PropertiesSwapped row shows, so a type that sorts its keys
    // would change the verdicts.
    const std::string grammar = grammarFromSchema(Json::parse(c.schema));
    SCOPED_TRACE("grammar:\n" + grammar);

    // Accepting tokens advances the sampler, so each test needs its own. The start rule is looked
    // up by the name root, and a grammar that llama.cpp cannot parse gives a null pointer.
    const SamplerPtr sampler(llama_sampler_init_grammar(vocab_, grammar.c_str(), "root"));
    ASSERT_NE(sampler, nullptr) << "llama.cpp did not parse the grammar";

    const std::optional<std::string> refusal = firstRefusal(sampler.get(), c.text);
    if (c.accepted) {
        // The message is evaluated only when the expectation fails, that is when there is a
        // refusal, so the dereference never meets an empty optional.
        EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
        // A refusal at any byte or at the end satisfies a rejected row; the test does not check
        // where it happened.
        EXPECT_TRUE(refusal.has_value()) << "admitted: " << c.text;
    }
}

// ValuesIn copies the rows when the tests are registered. Naming tests by label instead of by
// index keeps a test's name stable when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Records, GrammarAcceptance, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// A record type used twice at one depth shares a rule; a level deeper, where the indent may be
// deeper, it has its own.
TEST(SchemaGrammar, SharesRulesAndIsDeterministic) {
    // Adds a second Person directly under the outer record, beside lead. The one in the cast array
    // sits a level deeper, so three uses should give two rules.
    Json schema = Json::parse(kScene);
    schema["properties"]["understudy"] = schema["properties"]["lead"];
    // The new property must be listed as required too, since the converter rejects an object whose
    // required list leaves a property out.
    schema["required"].push_back("understudy");
    const std::string grammar = grammarFromSchema(schema);
    EXPECT_EQ(grammar, grammarFromSchema(schema));

    // Counts the definitions of a rule, not its uses. A match counts at the start of a line, so a
    // longer rule name that merely ends in the same word is left out.
    const auto definitions = [&](const std::string& name) {
        int count = 0;
        for (std::size_t at = grammar.find(name + " ::="); at != std::string::npos; at = grammar.find(name + " ::=", at + 1)) {
            if (at == 0 || grammar[at - 1] == '\n') ++count;
        }
        return count;
    };
    EXPECT_EQ(definitions("person"), 1) << grammar;
    EXPECT_EQ(definitions("person-2"), 1) << grammar;
    EXPECT_EQ(definitions("string"), 1) << grammar;
    EXPECT_EQ(definitions("integer"), 1) << grammar;
    // Searches for any mention, not just a definition: a third Person rule would mean that lead
    // and understudy no longer share one.
    EXPECT_EQ(grammar.find("person-3"), std::string::npos) << grammar;
}

// Schemas built in C++ hold counts as signed integers, parsed ones as unsigned; both must work.
TEST(SchemaGrammar, SignedMaxItemsIsAccepted) {
    const Json parsed = Json::parse(kTags);
    Json built = parsed;
    built["properties"]["tags"]["maxItems"] = static_cast<int>(8);
    ASSERT_TRUE(built["properties"]["tags"]["maxItems"].is_number_integer());
    // Both checks are needed, because is_number_integer is true for unsigned numbers as well; this
    // one proves that the value really is stored as signed.
    ASSERT_FALSE(built["properties"]["tags"]["maxItems"].is_number_unsigned());
    EXPECT_EQ(grammarFromSchema(built), grammarFromSchema(parsed));
}

// The schemas cover unsupported types and keywords, required lists that do not match the
// properties, and bounds out of range: 501 is refused here, while kWide's 500 is accepted. The
// last one hides its unsupported type two arrays deep, so the converter has to check nested items
// too.
TEST(SchemaGrammar, RejectsUnsupportedSchemas) {
    const char* const unsupported[] = {
        R"("string")",
        R"({"type":"number"})",
        R"({"type":["string","null"]})",
        R"({"description":"no type"})",
        R"({"type":"object","required":[]})",
        R"({"type":"object","properties":{"a":{"type":"string"}},"required":[]})",
        R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","b"]})",
        R"({"type":"object","properties":{},"required":[],"additionalProperties":true})",
        R"({"type":"object","properties":{"a":{"type":"boolean"}},"required":["a"]})",
        R"({"type":"string","enum":["a","b"]})",
        R"({"type":"array"})",
        R"({"type":"array","items":{"type":"string"},"minItems":1})",
        R"({"type":"array","items":{"type":"string"},"maxItems":-1})",
        R"({"type":"array","items":{"type":"string"},"maxItems":501})",
        R"({"type":"array","items":{"type":"array","items":{"type":"number"}}})",
    };
    for (const char* schema : unsupported) {
        // A typing error in a schema cannot pass as a rejection: the JSON parser's own exception
        // is not a std::invalid_argument, so the expectation would fail.
        EXPECT_THROW(grammarFromSchema(Json::parse(schema)), std::invalid_argument) << schema;
    }
}

}  // namespace
