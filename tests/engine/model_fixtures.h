#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <vector>

#include <gguf.h>
#include <llama.h>

namespace kestrive::engine_test {

// The tiny trained model shared with the project, when present and intact.
std::optional<std::filesystem::path> storiesModel();

// `stories` (F32), and the random-weight Q8_0, Q4_0 and Q4_K models where the build made them:
// weights whose kernels ggml switches by the width of a call.
std::vector<std::filesystem::path> floatAndQuantizedModels(const std::filesystem::path& stories);

// The tokens of `text` as plain text: no BOS, control tokens spelt out.
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text);

// A fresh folder for one test's files, removed with the object.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a copy of the GGUF model at `source` to `target`, its metadata first changed by `edit`.
void writeEditedModel(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::function<void(gguf_context*)>& edit);

}  // namespace kestrive::engine_test

#define KESTRIVE_REQUIRE_STORIES_MODEL(variable)                                                              \
    const auto variable##Found = ::kestrive::engine_test::storiesModel();                                      \
    if (!variable##Found) FAIL() << "tests/fixtures/stories260K.gguf is missing or not the expected file";   \
    const std::filesystem::path variable = *variable##Found
