#pragma once

#include <filesystem>

namespace kestrive::platform::llama {

// Whether `path` is a GGUF file that llama.cpp can be handed without risk of ending the process.
// llama.cpp rejects most broken files cleanly (empty, truncated, random bytes, no tensors, an
// unknown architecture), but asserts -- calling abort() -- on a few metadata values, all of which
// a corrupted but otherwise well-formed file can hold. Those are checked here, before loading,
// after our own reader (gguf_header.h) has found the header sound, so llama.cpp's reader never
// sees a malformed one. A file that runs on far past its last tensor is refused too: llama.cpp
// would read all of it on every load. A file that passes may still be refused by llama.cpp;
// that refusal is clean.
bool passesPreflight(const std::filesystem::path& path);

}  // namespace kestrive::platform::llama
