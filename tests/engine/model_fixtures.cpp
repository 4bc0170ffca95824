/*
 * Gives the engine tests real GGUF files to work on: it finds the shared model, makes altered
 * copies of it and keeps those in folders that vanish with their object. A test first gets the
 * checked path from storiesModel, then passes it as the source for edits or as the base of a model
 * list. Helpers that cannot do their work throw std::runtime_error, while an absent or altered
 * shared model is reported as an empty optional.
 */
#include "model_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <ggml.h>

namespace kestrive::engine_test {
namespace {

constexpr const char* kStoriesSha256 = "270cba1bd5109f42d03350f60406024560464db173c0e387d91f0426d3bd256d";

// Any failure, from the pipe to a missing file, comes back as an empty string, which cannot equal
// the 64-digit constant, so the model then counts as absent.
std::string sha256Of(const std::filesystem::path& path) {
    const auto command = "sha256sum '" + path.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    char digest[65] = {};
    const bool read = std::fscanf(pipe, "%64s", digest) == 1;
    pclose(pipe);
    return read ? digest : "";
}

}  // namespace

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> tokens(text.size() + 2);
    tokens.resize(static_cast<std::size_t>(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                                          tokens.data(), static_cast<int32_t>(tokens.size()), false, false)));
    return tokens;
}

std::optional<std::filesystem::path> storiesModel() {
    // The static runs the lambda once per process, so the file is hashed once however many tests
    // ask; a failed search is remembered too.
    static const auto found = []() -> std::optional<std::filesystem::path> {
        const auto path = std::filesystem::path(KESTRIVE_SOURCE_DIR) / "tests" / "fixtures" / "stories260K.gguf";
        if (!std::filesystem::is_regular_file(path) || sha256Of(path) != kStoriesSha256) return std::nullopt;
        return path;
    }();
    return found;
}

ScratchFolder::ScratchFolder() {
    // mkdtemp writes the chosen name over the six X's, so the pattern must be a mutable string and
    // holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrive-engine-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeEditedModel(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::function<void(gguf_context*)>& edit) {
    ggml_context* tensors = nullptr;
    gguf_context* original = gguf_init_from_file(source.c_str(), {/*no_alloc=*/false, &tensors});
    if (!original) throw std::runtime_error("cannot read " + source.string());
    // The tensors read with the metadata live in `tensors`; the writer needs them added anew.
    gguf_context* edited = gguf_init_empty();
    // Metadata and tensors go in before the edit runs, so the callback can read the existing keys
    // and replace them.
    gguf_set_kv(edited, original);
    for (int64_t i = 0; i < gguf_get_n_tensors(original); ++i)
        gguf_add_tensor(edited, ggml_get_tensor(tensors, gguf_get_tensor_name(original, i)));
    edit(edited);
    const bool written = gguf_write_to_file(edited, target.c_str(), /*only_meta=*/false);
    // Freed only after the write, which still reads tensor data owned by `tensors`; the throw
    // comes last so that a failed write leaks nothing.
    gguf_free(edited);
    gguf_free(original);
    ggml_free(tensors);
    if (!written) throw std::runtime_error("cannot write " + target.string());
}

std::vector<std::filesystem::path> floatAndQuantizedModels(const std::filesystem::path& stories) {
    std::vector<std::filesystem::path> models = {stories};
#ifdef KESTRIVE_RANDOM_BPE_MODEL
    models.emplace_back(KESTRIVE_RANDOM_BPE_MODEL);
    models.emplace_back(KESTRIVE_RANDOM_BPE_Q4_0_MODEL);
    models.emplace_back(KESTRIVE_RANDOM_BPE_Q4_K_MODEL);
#endif
    return models;
}

}  // namespace kestrive::engine_test
