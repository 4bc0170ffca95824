// The GGUF header reader that runs before llama.cpp sees a model file: small headers built here,
// one fault each, against a header that reads.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gguf.h>
#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "platform/llama/model_file/gguf_header.h"

namespace kestrive::engine_test {
namespace {

using kestrive::platform::llama::readGgufHeader;

// Copies the value's bytes in the host's order, which is the order GGUF files use on a
// little-endian machine. The width written is the size of T, so callers name T wherever a literal
// or an enum constant could have another size: raw<std::uint32_t>(32) gives four bytes.
template <class T>
std::string raw(T value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// A GGUF string is a 64-bit byte count and then the bytes, with no terminator: str("a") is nine
// bytes long.
std::string str(const std::string& text) { return raw<std::uint64_t>(text.size()) + text; }

// The value arrives already encoded and is not checked against the type, which is what lets a case
// pair a type with bytes that do not fit it.
std::string keyValue(const std::string& key, std::uint32_t type, const std::string& value) {
    return str(key) + raw(type) + value;
}

// One entry of the tensor table, with no data of its own. Nothing here keeps the offset in step
// with the shape, so a case that changes one to a readable value has to adjust the other.
struct Tensor {
    std::string name;
    // Signed, so that a case can write a negative dimension. The first dimension is the row
    // length, the one that must be whole blocks of the tensor's type.
    std::vector<std::int64_t> shape;
    std::uint32_t type = 0;  // GGML_TYPE_F32
    // Counted from the start of the data section, not of the file.
    std::uint64_t offset = 0;
};

// A file as the fields say, the data section zeros: it reads unless a case breaks a field.
struct Header {
    std::string magic = "GGUF";
    std::uint32_t version = 3;
    // Order matters: the alignment cases replace element 1, and a key appended to these six is
    // reported as "key 7 of 7".
    std::vector<std::string> keyValues = {
        keyValue("general.architecture", GGUF_TYPE_STRING, str("llama")),
        keyValue("general.alignment", GGUF_TYPE_UINT32, raw<std::uint32_t>(32)),
        keyValue("tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, raw<std::uint32_t>(GGUF_TYPE_STRING) + raw<std::uint64_t>(2) + str("a") + str("b")),
        keyValue("tokenizer.ggml.scores", GGUF_TYPE_ARRAY, raw<std::uint32_t>(GGUF_TYPE_FLOAT32) + raw<std::uint64_t>(2) + raw(0.5f) + raw(0.25f)),
        keyValue("llama.use_parallel_residual", GGUF_TYPE_BOOL, std::string(1, '\1')),
        keyValue("llama.rope.freq_base", GGUF_TYPE_FLOAT64, raw(10000.0)),
    };
    // 4x2 and 3 floats: 32 bytes, then 12 padded to 32.
    std::vector<Tensor> tensors = {{"token_embd.weight", {4, 2}, 0, 0}, {"output_norm.weight", {3}, 0, 32}};
    // Not worked out from the tensors: a case that adds, drops or moves one sets this too if the
    // file should still fit.
    std::uint64_t dataBytes = 64;
    // Kept apart from the general.alignment key. A readable file with another alignment needs both
    // changed; the cases that expect a refusal change just the key.
    std::uint64_t dataAlignment = 32;  // where the data section begins
    // When unset, the true sizes of the vectors are written. When set, the header claims a count
    // that its entries do not bear out.
    std::optional<std::uint64_t> tensorCount, keyCount;

    // Writes the parts in the order GGUF lays them down: magic, version, tensor count, key count,
    // keys, tensor table, padding, data. The tensor count comes before the key count although the
    // keys come first.
    std::string bytes() const {
        std::string out = magic + raw(version) + raw<std::uint64_t>(tensorCount.value_or(tensors.size())) +
                          raw<std::uint64_t>(keyCount.value_or(keyValues.size()));
        for (const auto& kv : keyValues) out += kv;
        for (const auto& tensor : tensors) {
            // The dimension count is taken from the shape, so the five-dimension case is
            // consistent in itself and is refused for the number alone.
            out += str(tensor.name) + raw<std::uint32_t>(static_cast<std::uint32_t>(tensor.shape.size()));
            for (const auto dimension : tensor.shape) out += raw(dimension);
            out += raw(tensor.type) + raw(tensor.offset);
        }
        // Rounds up to the next multiple of the alignment. The default header is 405 bytes long,
        // so (405 + 31) / 32 * 32 = 416 and eleven zeros are added; a length already on a multiple
        // gets none.
        out.resize((out.size() + dataAlignment - 1) / dataAlignment * dataAlignment, '\0');
        out.append(dataBytes, '\0');
        return out;
    }
};

bool reads(const std::string& bytes) { return readGgufHeader(bytes.data(), bytes.size()).has_value(); }

TEST(GgufHeader, AWellFormedHeaderGivesWhereItsTensorsLie) {
    // The last tensor's data ends 44 bytes into the section, yet dataEnd is expected at 64: the
    // padding after the last tensor counts as part of the data.
    const auto bytes = Header().bytes();
    const auto layout = readGgufHeader(bytes.data(), bytes.size());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->dataBegin % 32, 0u);
    EXPECT_EQ(layout->dataBegin + 64, bytes.size());
    EXPECT_EQ(layout->dataEnd, bytes.size());
    EXPECT_EQ(layout->fileSize, bytes.size());
}

// The largest alignment let through: a page.
TEST(GgufHeader, AlignmentOfAPageIsRead) {
    Header header;
    header.keyValues[1] = keyValue("general.alignment", GGUF_TYPE_UINT32, raw<std::uint32_t>(4096));
    header.dataAlignment = 4096;
    // The first tensor's 32 bytes now pad out to a full 4096, so the second must begin there, and
    // its 12 bytes pad out to 8192.
    header.tensors[1].offset = 4096;
    header.dataBytes = 8192;
    const auto bytes = header.bytes();
    const auto layout = readGgufHeader(bytes.data(), bytes.size());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->dataBegin % 4096, 0u);
    EXPECT_EQ(layout->dataEnd, bytes.size());
}

TEST(GgufHeader, ReadsTheTrainedModelAsItsWriterLaidItOut) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const auto layout = readGgufHeader(stories);
    ASSERT_TRUE(layout);
    // The tensors' sizes and padding must add up to exactly the file's length, which checks the
    // size arithmetic against a file not built by this test.
    EXPECT_EQ(layout->dataEnd, std::filesystem::file_size(stories));
    EXPECT_LT(layout->dataBegin, layout->dataEnd);
}

TEST(GgufHeader, RefusesEveryFaultBeforeTheEngineReadsIt) {
    // Returns an edit that owns a copy of the key's bytes, since the argument is gone by the time
    // the loop runs the edit.
    const auto withKey = [](std::string kv) { return [kv](Header& h) { h.keyValues.push_back(kv); }; };
    const auto firstTensor = [](std::function<void(Tensor&)> edit) {
        return [edit](Header& h) { edit(h.tensors[0]); };
    };
    // 2^62 still fits a signed 64-bit integer, so it tests the comparison with the file's size and
    // not the sign; the case with all bits set covers a count that would read as -1.
    const std::uint64_t huge = std::uint64_t(1) << 62;
    // The overflow cases each pass one limit. 2^32 * 2^31 is 2^63 elements, one more than int64
    // holds. 2 * 2 * 2 * 2^61 is 2^64, which would wrap to 0 in 64 bits and look harmless. 2^31 *
    // 2^31 is 2^62 elements, which fits, but at four bytes each it makes 2^64 bytes.
    const struct {
        const char* fault;
        // Some edits depend on the padding. With tensorCount 3 and no data, eleven zeros follow
        // the table: eight read as a name length of 0, and the three left cannot hold the
        // four-byte dimension count, hence "inside the shape" and "with no name". With dataBytes
        // 40, the second tensor starts at 32 and needs 12 bytes, so it ends at 44.
        std::function<void(Header&)> edit;
        const char* says;  // the check that refused it, as kestrive-info tells a person
    } cases[] = {
        {"wrong magic", [](Header& h) { h.magic = "GGML"; }, "not a GGUF file"},
        {"version 1", [](Header& h) { h.version = 1; }, "unsupported GGUF version 1:"},
        {"version from the future", [](Header& h) { h.version = 4; }, "unsupported GGUF version 4:"},
        {"other endianness", [](Header& h) { h.version = 0x03000000; }, "3 written big-endian"},
        {"no tensors", [](Header& h) { h.tensors.clear(); h.dataBytes = 0; }, "out of range: the header lists no tensors"},
        {"tensor count beyond the file", [huge](Header& h) { h.tensorCount = huge; }, "out of range: 4611686018427387904 tensors"},
        {"negative tensor count", [](Header& h) { h.tensorCount = ~std::uint64_t(0); }, "out of range: 18446744073709551615 tensors"},
        {"key count beyond the file", [huge](Header& h) { h.keyCount = huge; }, "out of range: 4611686018427387904 keys"},
        {"value type 99", withKey(keyValue("x.odd", 99, raw<std::uint32_t>(0))), "out of range: key x.odd has value type 99"},
        {"array of type 99", withKey(keyValue("x.odd", GGUF_TYPE_ARRAY, raw<std::uint32_t>(99) + raw<std::uint64_t>(1) + raw<std::uint32_t>(0))), "out of range: key x.odd has value type 99"},
        {"array of arrays", withKey(keyValue("x.nested", GGUF_TYPE_ARRAY, raw<std::uint32_t>(GGUF_TYPE_ARRAY) + raw<std::uint64_t>(1) +
                                                                              raw<std::uint32_t>(GGUF_TYPE_UINT8) + raw<std::uint64_t>(1) + "x")), "malformed: key x.nested is an array of arrays"},
        {"array longer than the file", withKey(keyValue("x.long", GGUF_TYPE_ARRAY, raw<std::uint32_t>(GGUF_TYPE_UINT32) + raw<std::uint64_t>(1000))), "cut short: the file ends inside the value of key x.long"},
        {"array of strings longer than the file", withKey(keyValue("x.long", GGUF_TYPE_ARRAY, raw<std::uint32_t>(GGUF_TYPE_STRING) + raw<std::uint64_t>(huge))), "out of range: key x.long holds 4611686018427387904 elements"},
        {"string longer than the file", withKey(keyValue("x.long", GGUF_TYPE_STRING, raw<std::uint64_t>(huge))), "cut short: the file ends inside the value of key x.long"},
        {"key longer than the file", withKey(raw<std::uint64_t>(huge)), "cut short: the file ends inside the name of key 7 of 7"},
        {"empty key", withKey(keyValue("", GGUF_TYPE_UINT8, "x")), "malformed: key 7 of 7 has an empty name"},
        {"key twice", withKey(keyValue("general.architecture", GGUF_TYPE_STRING, str("llama"))), "malformed: key general.architecture appears twice"},
        {"bool that is 2", withKey(keyValue("x.flag", GGUF_TYPE_BOOL, std::string(1, '\2'))), "out of range: key x.flag holds a bool"},
        {"bool array holding 255", withKey(keyValue("x.flags", GGUF_TYPE_ARRAY, raw<std::uint32_t>(GGUF_TYPE_BOOL) + raw<std::uint64_t>(2) + "\1\xff")), "out of range: key x.flags holds a bool"},
        {"alignment not a power of two", [](Header& h) { h.keyValues[1] = keyValue("general.alignment", GGUF_TYPE_UINT32, raw<std::uint32_t>(24)); }, "out of range: general.alignment is 24 "},
        {"alignment zero", [](Header& h) { h.keyValues[1] = keyValue("general.alignment", GGUF_TYPE_UINT32, raw<std::uint32_t>(0)); }, "out of range: general.alignment is 0 "},
        {"alignment past a page", [](Header& h) { h.keyValues[1] = keyValue("general.alignment", GGUF_TYPE_UINT32, raw<std::uint32_t>(8192)); }, "out of range: general.alignment is 8192 "},
        {"alignment of 64 MiB", [](Header& h) { h.keyValues[1] = keyValue("general.alignment", GGUF_TYPE_UINT32, raw<std::uint32_t>(64u << 20)); }, "out of range: general.alignment is 67108864 "},
        {"alignment of another type", [](Header& h) { h.keyValues[1] = keyValue("general.alignment", GGUF_TYPE_UINT64, raw<std::uint64_t>(32)); }, "malformed: general.alignment is of GGUF type 10,"},
        {"five dimensions", firstTensor([](Tensor& t) { t.shape = {4, 2, 1, 1, 1}; }), "out of range: tensor token_embd.weight has 5 dimensions"},
        {"dimension zero", firstTensor([](Tensor& t) { t.shape = {4, 0}; }), "out of range: tensor token_embd.weight has a dimension of 0"},
        {"negative dimension", firstTensor([](Tensor& t) { t.shape = {4, -2}; }), "out of range: tensor token_embd.weight has a dimension of -2"},
        {"element count past int64", firstTensor([](Tensor& t) { t.shape = {std::int64_t(1) << 32, std::int64_t(1) << 31}; }), "out of range: tensor token_embd.weight has more elements"},
        {"element count past int64 in the last dimension", firstTensor([](Tensor& t) { t.shape = {2, 2, 2, std::int64_t(1) << 61}; }), "out of range: tensor token_embd.weight has more elements"},
        {"byte count past int64", firstTensor([](Tensor& t) { t.shape = {std::int64_t(1) << 31, std::int64_t(1) << 31}; }), "out of range: tensor token_embd.weight takes more bytes"},
        {"ggml type 99", firstTensor([](Tensor& t) { t.type = 99; }), "out of range: tensor token_embd.weight has type 99,"},
        {"retired ggml type", firstTensor([](Tensor& t) { t.type = 4; }), "out of range: tensor token_embd.weight has type 4, which ggml has retired"},
        {"row not a whole number of blocks", firstTensor([](Tensor& t) { t.type = 8; }), "malformed: tensor token_embd.weight's rows of 4 elements are not whole blocks of 32 for type q8_0"},  // q8_0: blocks of 32
        {"offset off the alignment", [](Header& h) { h.tensors[1].offset = 33; }, "malformed: tensor output_norm.weight lies at offset 33 "},
        {"offset past the tensor before", [](Header& h) { h.tensors[1].offset = 64; }, "malformed: tensor output_norm.weight lies at offset 64 "},
        {"tensor ends past the file", [](Header& h) { h.dataBytes = 40; }, "cut short: the file ends inside the data"},
        {"tensor name twice", [](Header& h) { h.tensors[1].name = h.tensors[0].name; }, "malformed: tensor token_embd.weight appears twice"},
        {"tensor name of 64 bytes", firstTensor([](Tensor& t) { t.name = std::string(64, 'n'); }), "out of range: the name of tensor 1 of 2 is longer than 63 bytes"},
        {"header cut inside a tensor", [](Header& h) { h.tensorCount = 3; h.dataBytes = 0; }, "cut short: the file ends inside the shape of tensor 3 of 3, with no name,"},
    };
    // The unedited header has to read first; otherwise a refusal below could come from the shared
    // fields and not from the fault under test.
    ASSERT_TRUE(reads(Header().bytes()));
    for (const auto& c : cases) {
        // A fresh header for each case, so that faults do not add up and hide one another.
        Header header;
        c.edit(header);
        const auto bytes = header.bytes();
        EXPECT_FALSE(reads(bytes)) << c.fault;
        std::string why;
        // Asked again with somewhere to put the reason: the refusal must be the same with and
        // without it.
        EXPECT_FALSE(readGgufHeader(bytes.data(), bytes.size(), &why));
        // Matching the message shows that the intended check refused the file, not an earlier one
        // that happened to trip.
        EXPECT_NE(why.find(c.says), std::string::npos) << c.fault << ": " << why;
    }
}

// A file cut anywhere, in its header or its data, is told as cut short, never as a value out of range.
TEST(GgufHeader, EveryPrefixOfAHeaderIsRefusedAsCutShort) {
    const auto bytes = Header().bytes();
    // Starts at the empty file and stops one byte short of the whole. The last lengths lose
    // nothing but padding after the final tensor, and must be refused as well.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        std::string why;
        EXPECT_FALSE(readGgufHeader(bytes.data(), length, &why)) << "cut to " << length << " bytes";
        EXPECT_TRUE(why.starts_with("cut short: ")) << "cut to " << length << " bytes: " << why;
    }
}

// Fewer than four bytes are judged by whether they could still grow into the magic: "GG" could, so
// it is cut short, while "GX" already differs. Printable beginnings are quoted and others are
// given in hex.
TEST(GgufHeader, AFileThatIsNotGgufIsToldByItsFirstBytes) {
    const struct {
        // A std::string, since the second case holds zero bytes that would end a C string. Its
        // literal is split after \x7f because the E that follows would be taken as another hex
        // digit.
        std::string bytes;
        const char* says;
    } cases[] = {
        {"hello\n", "not a GGUF file: it begins with \"hell\""},
        {std::string("\x7f" "ELF", 4) + std::string(60, '\0'), "not a GGUF file: it begins with bytes 7f 45 4c 46"},
        {"GX", "not a GGUF file: it begins with \"GX\""},
        {"GG", "cut short: the file ends inside the GGUF magic"},
        {"", "cut short: the file is empty"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(readGgufHeader(c.bytes.data(), c.bytes.size(), &why));
        // Compared from the start of the message, so the kind of fault has to come first.
        EXPECT_TRUE(why.starts_with(c.says)) << why;
    }
}

}  // namespace
}  // namespace kestrive::engine_test
