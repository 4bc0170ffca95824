#include "platform/llama/model_file/gguf_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    Cursor(std::function<bool(std::uint64_t, void*, std::size_t)> read, std::uint64_t size)
        : read_(std::move(read)), size_(size) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t remaining() const { return size_ - position_; }

    bool bytes(void* target, std::size_t count) {
        if (count > remaining()) return false;
        auto* out = static_cast<char*>(target);
        while (count > 0) {
            if (position_ < bufferBegin_ || position_ >= bufferBegin_ + buffer_.size()) {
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

    bool skip(std::uint64_t count) {
        if (count > remaining()) return false;
        position_ += count;
        return true;
    }

    template <class T>
    bool value(T& target) {
        return bytes(&target, sizeof target);
    }

    // A GGUF string: a 64-bit length, then that many bytes.
    bool string(std::string& target, std::uint64_t longest) {
        std::uint64_t length = 0;
        if (!value(length) || length > longest || length > remaining()) return false;
        target.resize(static_cast<std::size_t>(length));
        return bytes(target.data(), target.size());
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
    std::uint64_t bufferBegin_ = 0;
};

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

// llama.cpp reads a bool byte straight into a bool: anything but 0 or 1 is not a bool.
bool boolsAreBools(Cursor& cursor, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char byte = 0;
        if (!cursor.value(byte) || byte > 1) return false;
    }
    return true;
}

// One value of `type`, `count` times (an array's elements, or one scalar).
bool skipValues(Cursor& cursor, std::uint32_t type, std::uint64_t count) {
    if (type == GGUF_TYPE_STRING) {
        // Each string takes at least its 8-byte length.
        if (count > cursor.remaining() / 8) return false;
        for (std::uint64_t i = 0; i < count; ++i)
            if (!cursor.skipString()) return false;
        return true;
    }
    if (type == GGUF_TYPE_BOOL) return boolsAreBools(cursor, count);
    const auto size = scalarSize(type);
    // Nested arrays and unknown types: llama.cpp has no reader for them.
    if (size == 0 || count > cursor.remaining() / size) return false;
    return cursor.skip(count * size);
}

bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::optional<GgufLayout> read(Cursor& cursor) {
    char magic[4];
    std::uint32_t version = 0;
    std::uint64_t tensorCount = 0, keyCount = 0;
    if (!cursor.bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
    // Version 1 is no longer read by llama.cpp; a byte-swapped version means the other endianness.
    if (!cursor.value(version) || version < 2 || version > GGUF_VERSION) return std::nullopt;
    if (!cursor.value(tensorCount) || !cursor.value(keyCount)) return std::nullopt;
    if (tensorCount == 0 || tensorCount > kMaxTensors || keyCount > kMaxKeys) return std::nullopt;

    std::uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
    std::unordered_set<std::string> keys;
    for (std::uint64_t i = 0; i < keyCount; ++i) {
        std::string key;
        std::uint32_t type = 0;
        if (!cursor.string(key, cursor.remaining()) || key.empty() || !keys.insert(key).second) return std::nullopt;
        if (!cursor.value(type)) return std::nullopt;
        if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
            std::uint32_t value = 0;
            if (type != GGUF_TYPE_UINT32 || !cursor.value(value) || !isPowerOfTwo(value) || value > kMaxAlignment)
                return std::nullopt;
            alignment = value;
            continue;
        }
        std::uint64_t count = 1;
        if (type == GGUF_TYPE_ARRAY) {
            if (!cursor.value(type) || !cursor.value(count) || count > kMaxArrayElements) return std::nullopt;
            if (type == GGUF_TYPE_ARRAY) return std::nullopt;
        }
        if (type >= GGUF_TYPE_COUNT || !skipValues(cursor, type, count)) return std::nullopt;
    }

    std::unordered_set<std::string> names;
    std::uint64_t dataSize = 0;
    for (std::uint64_t i = 0; i < tensorCount; ++i) {
        std::string name;
        if (!cursor.string(name, GGML_MAX_NAME - 1) || !names.insert(name).second) return std::nullopt;

        std::uint32_t dimensions = 0;
        if (!cursor.value(dimensions) || dimensions > GGML_MAX_DIMS) return std::nullopt;
        std::int64_t shape[GGML_MAX_DIMS] = {1, 1, 1, 1};
        std::int64_t elements = 1;
        for (std::uint32_t d = 0; d < dimensions; ++d) {
            if (!cursor.value(shape[d]) || shape[d] <= 0) return std::nullopt;
            if (elements > INT64_MAX / shape[d]) return std::nullopt;
            elements *= shape[d];
        }

        std::uint32_t type = 0;
        std::uint64_t offset = 0;
        if (!cursor.value(type) || type >= GGML_TYPE_COUNT) return std::nullopt;
        const auto blockSize = ggml_blck_size(static_cast<ggml_type>(type));
        const auto blockBytes = ggml_type_size(static_cast<ggml_type>(type));
        // Retired types keep their numbers with no blocks.
        if (blockSize <= 0 || blockBytes == 0 || shape[0] % blockSize != 0) return std::nullopt;
        const auto blocks = static_cast<std::uint64_t>(elements / blockSize);
        if (blocks > static_cast<std::uint64_t>(INT64_MAX) / blockBytes) return std::nullopt;
        const auto bytes = blocks * blockBytes;

        // llama.cpp wants the tensors in order, each at the padded end of the one before.
        if (!cursor.value(offset) || offset != dataSize) return std::nullopt;
        const auto padded = (bytes + alignment - 1) / alignment * alignment;
        if (padded < bytes || padded > cursor.size() - dataSize) return std::nullopt;
        dataSize += padded;
    }

    const auto dataBegin = (cursor.position() + alignment - 1) / alignment * alignment;
    if (dataBegin > cursor.size() || dataSize > cursor.size() - dataBegin) return std::nullopt;
    return GgufLayout{dataBegin, dataBegin + dataSize, cursor.size()};
}

}  // namespace

std::optional<GgufLayout> readGgufHeader(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    struct stat status {};
    std::optional<GgufLayout> layout;
    if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
        Cursor cursor(
            [file](std::uint64_t at, void* target, std::size_t count) {
                auto* out = static_cast<char*>(target);
                while (count > 0) {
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
        layout = read(cursor);
    }
    ::close(file);
    return layout;
}

std::optional<GgufLayout> readGgufHeader(const void* bytes, std::uint64_t size) {
    Cursor cursor(
        [bytes](std::uint64_t at, void* target, std::size_t count) {
            std::memcpy(target, static_cast<const char*>(bytes) + at, count);
            return true;
        },
        size);
    return read(cursor);
}

}  // namespace kestrive::platform::llama
