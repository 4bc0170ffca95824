/*
 * Walks a GGUF header from front to back and gives either where the tensor data begins and ends,
 * with the total size, or the first check that failed. The two entry points differ only in where
 * bytes come from: each wraps its source in a Cursor and hands it to the same read(). The order is
 * fixed by the format, since the key section may change the alignment that every tensor's size is
 * then padded with. Of the tensor data only the extent is worked out; its contents are not judged.
 * Lengths and counts are compared with what is left of the input before they are used to allocate
 * or move.
 */
#include "platform/llama/model_file/gguf_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace kestrive::platform::llama {
namespace {

// Far above any published model (a few dozen keys, a few thousand tensors), far below where
// llama.cpp's pairwise duplicate checks take seconds.
constexpr std::uint64_t kMaxKeys = 4096;
// Together with kMaxAlignment this bounds the padding: 16384 tensors at up to 4095 bytes each stay
// just under 64 MiB, so raising either constant raises that total.
constexpr std::uint64_t kMaxTensors = 16384;

// Above the largest vocabularies and merge lists (a few hundred thousand entries).
constexpr std::uint64_t kMaxArrayElements = std::uint64_t(1) << 24;
// Writers align tensors to 32 bytes (GGUF's default) or a little more; llama.cpp reads the padding
// with the tensors, so a huge alignment makes a small model gigabytes long (64 MiB pads a 1.2 MB
// model to 3.3 GB). At a page, every tensor a file may hold pads it by at most 64 MiB in all, the
// tail already let through past the last tensor.
constexpr std::uint32_t kMaxAlignment = 4096;

// Bytes come either from a file, read in chunks, or from memory; both only forwards.
class Cursor {
public:
    // `read` must fill the whole count at the given offset or return false. `size` must be the
    // source's real length, because the bounds checks rest on it alone.
    Cursor(std::function<bool(std::uint64_t, void*, std::size_t)> read, std::uint64_t size)
        : read_(std::move(read)), size_(size) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }
    // Cannot wrap: position_ moves only after the step has been checked against this, so it stays
    // at or below size_.
    std::uint64_t remaining() const { return size_ - position_; }

    // Copies `count` bytes, across as many chunks as they span. A request past the end is turned
    // down before anything moves, but a failed read in a later chunk leaves the position partly
    // advanced, so callers stop at the first false.
    bool bytes(void* target, std::size_t count) {
        if (count > remaining()) return false;
        auto* out = static_cast<char*>(target);
        while (count > 0) {
            // Holds on the first call too, when the buffer is empty, and after a skip has left the
            // buffered range.
            if (position_ < bufferBegin_ || position_ >= bufferBegin_ + buffer_.size()) {
                // The last chunk shrinks to what is left, so read_ is never asked for bytes past
                // the end. It is at least one byte, as count is above zero and within remaining(),
                // so the loop advances.
                const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining()));
                buffer_.resize(chunk);
                if (!read_(position_, buffer_.data(), chunk)) return false;
                bufferBegin_ = position_;
            }
            const auto offset = static_cast<std::size_t>(position_ - bufferBegin_);
            const auto taken = std::min(count, buffer_.size() - offset);
            std::memcpy(out, buffer_.data() + offset, taken);
            out += taken;
            count -= taken;
            position_ += taken;
        }
        return true;
    }

    // Moves the position only. Skipping a long array costs no reads for the chunks passed over,
    // and a short skip can go on using the buffer.
    bool skip(std::uint64_t count) {
        if (count > remaining()) return false;
        position_ += count;
        return true;
    }

    template <class T>
    bool value(T& target) {
        // Copies the bytes as they lie, with no swap, so T must be a plain number and the host
        // must share the file's byte order.
        return bytes(&target, sizeof target);
    }

    // A GGUF string: a 64-bit length, then that many bytes.
    enum class Text { read, cutShort, tooLong };
    // Both length checks come before the resize, so a false length cannot allocate more than the
    // input could hold. tooLong is tested first: a name over the limit is reported as such even
    // when the file also ends inside it.
    Text string(std::string& target, std::uint64_t longest) {
        std::uint64_t length = 0;
        if (!value(length)) return Text::cutShort;
        if (length > longest) return Text::tooLong;
        if (length > remaining()) return Text::cutShort;
        target.resize(static_cast<std::size_t>(length));
        return bytes(target.data(), target.size()) ? Text::read : Text::cutShort;
    }

    bool skipString() {
        std::uint64_t length = 0;
        return value(length) && skip(length);
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    std::function<bool(std::uint64_t, void*, std::size_t)> read_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_;
    // Offset in the source of buffer_[0]; with the buffer's size it tells whether position_ is
    // already loaded.
    std::uint64_t bufferBegin_ = 0;
};

// Zero means the type has no fixed size here: strings, arrays and unknown numbers. skipValues()
// deals with strings before asking.
std::size_t scalarSize(std::uint32_t type) {
    switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
    }
}

enum class Values { read, cutShort, notABool, noReader };

// llama.cpp reads a bool byte straight into a bool: anything but 0 or 1 is not a bool.
Values boolsAreBools(Cursor& cursor, std::uint64_t count) {
    // No check of count against the remaining bytes is needed: nothing is allocated, and the loop
    // stops at the first byte that is not there.
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char byte = 0;
        if (!cursor.value(byte)) return Values::cutShort;
        if (byte > 1) return Values::notABool;
    }
    return Values::read;
}

// One value of `type`, `count` times (an array's elements, or one scalar).
Values skipValues(Cursor& cursor, std::uint32_t type, std::uint64_t count) {
    if (type == GGUF_TYPE_STRING) {
        // Each string takes at least its 8-byte length.
        if (count > cursor.remaining() / 8) return Values::cutShort;
        for (std::uint64_t i = 0; i < count; ++i)
            if (!cursor.skipString()) return Values::cutShort;
        return Values::read;
    }
    if (type == GGUF_TYPE_BOOL) return boolsAreBools(cursor, count);
    const auto size = scalarSize(type);
    // Nested arrays and unknown types: llama.cpp has no reader for them.
    if (size == 0) return Values::noReader;
    // Dividing keeps count * size from overflowing. With 79 bytes left, ten 8-byte values fail
    // because 79 / 8 is 9, and nine pass.
    if (count > cursor.remaining() / size) return Values::cutShort;
    return cursor.skip(count * size) ? Values::read : Values::cutShort;
}

// A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is 32. Zero
// would pass that test, and the padding arithmetic divides by the alignment, so it is excluded by
// name.
bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string number(std::uint64_t value) { return std::to_string(value); }

// The first bytes of a file that is not GGUF, as a person would recognise them.
std::string shown(const char* bytes, std::size_t count) {
    std::string text;
    bool printable = true;
    for (std::size_t i = 0; i < count; ++i) printable = printable && bytes[i] >= 0x20 && bytes[i] < 0x7f;
    if (printable) return text.append(1, '"').append(bytes, count).append(1, '"');
    for (std::size_t i = 0; i < count; ++i) {
        char hex[4];
        // Without the cast a byte such as 0x8b could be a negative char and print as ffffff8b,
        // which the four-byte buffer would cut to the wrong digits.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
        text.append(i ? " " : "bytes ").append(hex);
    }
    return text;
}

std::string unsupportedVersion(std::uint32_t version) {
    const std::string read = "this llama.cpp reads versions 2 to " + number(GGUF_VERSION);
    // Version 3 written big-endian arrives here as 0x03000000, or 50331648; swapped back it is 3,
    // so the message can name the byte order instead of an absurd version.
    const auto swapped = __builtin_bswap32(version);
    if (swapped >= 1 && swapped <= GGUF_VERSION)
        return "unsupported GGUF version: " + number(swapped) + " written big-endian (" + read + ", little-endian)";
    return "unsupported GGUF version " + number(version) + ": " + read;
}

// Every refusal says which check failed; the words are built only on the way out.
std::optional<GgufLayout> read(Cursor& cursor, std::string* why) {
    const auto refuse = [why](const std::string& reason) -> std::optional<GgufLayout> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const auto cutShort = [&](const std::string& part) {
        return refuse("cut short: the file ends inside " + part + ", at byte " + number(cursor.size()));
    };

    if (cursor.size() == 0) return refuse("cut short: the file is empty");
    char magic[4];
    // A file shorter than the magic is compared on the bytes it has: "GG" matches so far and is
    // reported as cut short below, while "PK" is reported as not GGUF.
    const auto begins = static_cast<std::size_t>(std::min<std::uint64_t>(4, cursor.size()));
    if (!cursor.bytes(magic, begins)) return cutShort("the GGUF magic");
    if (std::memcmp(magic, "GGUF", begins) != 0)
        return refuse("not a GGUF file: it begins with " + shown(magic, begins) + ", not the magic \"GGUF\"");
    if (begins < 4) return cutShort("the GGUF magic");
    std::uint32_t version = 0;
    std::uint64_t tensorCount = 0, keyCount = 0;
    if (!cursor.value(version)) return cutShort("the version");
    // Version 1 is no longer read by llama.cpp; a byte-swapped version means the other endianness.
    if (version < 2 || version > GGUF_VERSION) return refuse(unsupportedVersion(version));
    if (!cursor.value(tensorCount)) return cutShort("the tensor count");
    if (!cursor.value(keyCount)) return cutShort("the key count");
    if (tensorCount == 0) return refuse("out of range: the header lists no tensors");
    if (tensorCount > kMaxTensors)
        return refuse("out of range: " + number(tensorCount) + " tensors (at most " + number(kMaxTensors) + " are read)");
    if (keyCount > kMaxKeys)
        return refuse("out of range: " + number(keyCount) + " keys (at most " + number(kMaxKeys) + " are read)");

    // Stays at the default unless the alignment key is met. It is first applied after the key
    // loop, so that key may stand anywhere among the others.
    std::uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
    std::unordered_set<std::string> keys;
    for (std::uint64_t i = 0; i < keyCount; ++i) {
        const auto ordinal = [&] { return number(i + 1) + " of " + number(keyCount); };
        std::string key;
        // The limit is taken before the 8-byte length is read, so an oversized length can come
        // back as tooLong or cutShort; both mean here that the file ends too early.
        if (cursor.string(key, cursor.remaining()) != Cursor::Text::read) return cutShort("the name of key " + ordinal());
        if (key.empty()) return refuse("malformed: key " + ordinal() + " has an empty name");
        if (!keys.insert(key).second) return refuse("malformed: key " + key + " appears twice");
        std::uint32_t type = 0;
        if (!cursor.value(type)) return cutShort("the type of key " + key);
        if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
            std::uint32_t value = 0;
            if (type != GGUF_TYPE_UINT32)
                return refuse("malformed: " + key + " is of GGUF type " + number(type) + ", not uint32");
            if (!cursor.value(value)) return cutShort("the value of key " + key);
            if (!isPowerOfTwo(value) || value > kMaxAlignment)
                return refuse("out of range: " + key + " is " + number(value) + " (a power of two up to " +
                              number(kMaxAlignment) + " is read)");
            alignment = value;
            // The value has been consumed above; falling through would skip a second one and
            // misread every key after it.
            continue;
        }
        std::uint64_t count = 1;
        if (type == GGUF_TYPE_ARRAY) {
            // `type` now becomes the element type, so that arrays and single values share the
            // checks below, a single value being a count of 1.
            if (!cursor.value(type) || !cursor.value(count)) return cutShort("the array header of key " + key);
            if (count > kMaxArrayElements)
                return refuse("out of range: key " + key + " holds " + number(count) + " elements (at most " +
                              number(kMaxArrayElements) + " are read)");
            if (type == GGUF_TYPE_ARRAY) return refuse("malformed: key " + key + " is an array of arrays");
        }
        if (type >= GGUF_TYPE_COUNT)
            return refuse("out of range: key " + key + " has value type " + number(type) + " (GGUF's types are 0 to " +
                          number(GGUF_TYPE_COUNT - 1) + ")");
        switch (skipValues(cursor, type, count)) {
        case Values::read: break;
        case Values::cutShort: return cutShort("the value of key " + key);
        case Values::notABool: return refuse("out of range: key " + key + " holds a bool that is neither 0 nor 1");
        case Values::noReader: return refuse("malformed: key " + key + " holds a type llama.cpp has no reader for");
        }
    }

    std::unordered_set<std::string> names;
    std::uint64_t dataSize = 0;
    for (std::uint64_t i = 0; i < tensorCount; ++i) {
        std::string name;
        const auto ordinal = [&] { return "tensor " + number(i + 1) + " of " + number(tensorCount); };
        // One less than GGML_MAX_NAME leaves room for the terminating NUL in ggml's fixed name
        // array.
        switch (cursor.string(name, GGML_MAX_NAME - 1)) {
        case Cursor::Text::read: break;
        case Cursor::Text::cutShort: return cutShort("the name of " + ordinal());
        case Cursor::Text::tooLong:
            return refuse("out of range: the name of " + ordinal() + " is longer than " + number(GGML_MAX_NAME - 1) +
                          " bytes");
        }
        if (!names.insert(name).second) return refuse("malformed: tensor " + name + " appears twice");
        const auto tensor = name.empty() ? ordinal() + ", with no name," : "tensor " + name;

        std::uint32_t dimensions = 0;
        if (!cursor.value(dimensions)) return cutShort("the shape of " + tensor);
        if (dimensions > GGML_MAX_DIMS)
            return refuse("out of range: " + tensor + " has " + number(dimensions) + " dimensions (at most " +
                          number(GGML_MAX_DIMS) + ")");
        // Dimensions the file does not list count as 1, so a tensor with none has one element.
        std::int64_t shape[GGML_MAX_DIMS] = {1, 1, 1, 1};
        std::int64_t elements = 1;
        for (std::uint32_t d = 0; d < dimensions; ++d) {
            if (!cursor.value(shape[d])) return cutShort("the shape of " + tensor);
            // Must precede the overflow test, which divides by this dimension and relies on a
            // positive product.
            if (shape[d] <= 0)
                return refuse("out of range: " + tensor + " has a dimension of " + std::to_string(shape[d]));
            if (elements > INT64_MAX / shape[d])
                return refuse("out of range: " + tensor + " has more elements than a signed 64-bit count holds");
            elements *= shape[d];
        }

        std::uint32_t type = 0;
        std::uint64_t offset = 0;
        if (!cursor.value(type)) return cutShort("the type of " + tensor);
        // The range check has to come before the calls below, which look the type up by its
        // number.
        if (type >= GGML_TYPE_COUNT)
            return refuse("out of range: " + tensor + " has type " + number(type) + ", which ggml does not know");
        const auto blockSize = ggml_blck_size(static_cast<ggml_type>(type));
        const auto blockBytes = ggml_type_size(static_cast<ggml_type>(type));
        // Retired types keep their numbers with no blocks.
        if (blockSize <= 0 || blockBytes == 0)
            return refuse("out of range: " + tensor + " has type " + number(type) + ", which ggml has retired");
        if (shape[0] % blockSize != 0)
            return refuse("malformed: " + tensor + "'s rows of " + std::to_string(shape[0]) +
                          " elements are not whole blocks of " + std::to_string(blockSize) + " for type " +
                          ggml_type_name(static_cast<ggml_type>(type)));
        // Exact, since the row length is a multiple of blockSize and so is the product. A Q8_0
        // tensor of 64 by 10 has 640 elements, which make 20 blocks of 32, at 34 bytes each 680
        // bytes.
        const auto blocks = static_cast<std::uint64_t>(elements / blockSize);
        if (blocks > static_cast<std::uint64_t>(INT64_MAX) / blockBytes)
            return refuse("out of range: " + tensor + " takes more bytes than a signed 64-bit size holds");
        const auto bytes = blocks * blockBytes;

        // llama.cpp wants the tensors in order, each at the padded end of the one before.
        if (!cursor.value(offset)) return cutShort("the offset of " + tensor);
        // Offsets count from the start of the data section, not of the file, so dataSize, the
        // padded sum so far, is the one value accepted.
        if (offset != dataSize)
            return refuse("malformed: " + tensor + " lies at offset " + number(offset) + " of the data, where the " +
                          (i == 0 ? std::string("first must lie at 0") : "tensor before ends at " + number(dataSize)));
        // Rounds up to the alignment: 680 bytes at 32 become 704, which is the offset the next
        // tensor must give.
        const auto padded = (bytes + alignment - 1) / alignment * alignment;
        if (padded < bytes) return refuse("out of range: " + tensor + " takes more bytes than a 64-bit size holds");
        // dataSize never exceeds the input's size, because this check precedes each addition, so
        // the subtraction cannot wrap. The last tensor's padding must be present as well. The
        // header's own length is accounted for only after the loop.
        if (padded > cursor.size() - dataSize)
            return cutShort("the data: " + tensor + " needs " + number(padded) + " bytes after " + number(dataSize) +
                            " of data before it");
        dataSize += padded;
    }
    // The data starts at the next aligned byte after the last tensor entry: a header ending at
    // byte 1000 puts it at 1024 for an alignment of 32.
    const auto dataBegin = (cursor.position() + alignment - 1) / alignment * alignment;
    // The first test covers a file that ends within that padding, and keeps the subtraction in the
    // second from wrapping.
    if (dataBegin > cursor.size() || dataSize > cursor.size() - dataBegin)
        return cutShort("the data: the tensors take " + number(dataSize) + " bytes from byte " + number(dataBegin));
    // Bytes after the data's end are not refused here; the total size is returned beside that end
    // so the two can be compared.
    return GgufLayout{dataBegin, dataBegin + dataSize, cursor.size()};
}

}  // namespace

std::optional<GgufLayout> readGgufHeader(const std::filesystem::path& path, std::string* why) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        if (why) *why = std::string("the file cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    std::optional<GgufLayout> layout;
    // Asks about the open descriptor rather than the path, so the type and size belong to the very
    // file that is read, even if the path is replaced meanwhile.
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (why) *why = "not a regular file";
    } else {
        Cursor cursor(
            [file](std::uint64_t at, void* target, std::size_t count) {
                auto* out = static_cast<char*>(target);
                while (count > 0) {
                    // pread may return less than asked, hence the loop, and an interrupted call is
                    // repeated. Zero means the file became shorter after its size was taken, which
                    // read() then reports as cut short.
                    const auto got = ::pread(file, out, count, static_cast<off_t>(at));
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) return false;
                    out += got;
                    at += static_cast<std::uint64_t>(got);
                    count -= static_cast<std::size_t>(got);
                }
                return true;
            },
            static_cast<std::uint64_t>(status.st_size));
        layout = read(cursor, why);
    }
    ::close(file);
    return layout;
}

// Same checks on a header already in memory. `bytes` must point to at least `size` readable bytes
// for the length of the call; the Cursor keeps each copy within them.
std::optional<GgufLayout> readGgufHeader(const void* bytes, std::uint64_t size, std::string* why) {
    Cursor cursor(
        [bytes](std::uint64_t at, void* target, std::size_t count) {
            std::memcpy(target, static_cast<const char*>(bytes) + at, count);
            return true;
        },
        size);
    return read(cursor, why);
}

}  // namespace kestrive::platform::llama
