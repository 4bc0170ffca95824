#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrive::platform::llama {

// Where a GGUF file's tensor data lies, as its header says.
struct GgufLayout {
    std::uint64_t dataBegin = 0;  // the first tensor's first byte
    std::uint64_t dataEnd = 0;    // one past the last tensor's padded end
    std::uint64_t fileSize = 0;
};

// Reads the header of the GGUF file at `path` -- magic, version, counts, every key and value,
// every tensor's name, shape, type and offset -- without trusting any of it: every length is
// checked against what is left of the file before it is used, every enumeration against its
// range, every size product against overflow. Nullopt for a header llama.cpp's own reader should
// not be given: it loads out-of-range enumerations and overflows while checking shapes, and its
// duplicate checks are quadratic in the counts. Memory and time stay proportional to the header.
// With `why`, a refusal also says which check failed, in words for a person ("cut short: ...",
// "not a GGUF file: ...", "unsupported GGUF version ...", "out of range: ...", "malformed: ...");
// kestrive asks only whether the header reads, kestrive-info also why not.
std::optional<GgufLayout> readGgufHeader(const std::filesystem::path& path, std::string* why = nullptr);

// The same, over bytes in memory.
std::optional<GgufLayout> readGgufHeader(const void* bytes, std::uint64_t size, std::string* why = nullptr);

}  // namespace kestrive::platform::llama
