#include "platform/llama/model_file/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <llama.h>

#include "platform/llama/model_file/gguf_preflight.h"
#include "platform/huge_page_heap.h"
#include "platform/model_file_loss.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/prompt_bound.h"
#include "platform/llama/engine/quiet_engine.h"

namespace kestrive::platform::llama {
namespace {

constexpr std::size_t kLoadHeapBytes = std::size_t(64) << 20;

// Whether `bytes` more of writable memory could be had now, under the limits the process runs with.
bool memoryAvailable(std::size_t bytes) {
    void* probe = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    ::munmap(probe, bytes);
    return true;
}

// Closed once loading is over: the engine's mapping keeps the file.
struct OpenFile {
    int descriptor;
    ~OpenFile() { ::close(descriptor); }
};

std::optional<std::filesystem::path> testingPath;
std::function<void()> modelFileCheckedForTesting;
std::optional<ModelFile> loaded;

ModelFile load(const std::filesystem::path& path) {
    // Before the engine starts: its start-up already runs the kernels' code.
    if (cpuLacksKernelFeatures) return {nullptr, "cpuNotSupported"};
    quietEngine();
    llama_backend_init();

    if (path.empty()) return {nullptr, "modelNotInstalled"};
    // Opened once, and checked and loaded through that one descriptor (/proc/self/fd/N opens the
    // same file again whatever the path comes to name): a file put in its place mid-load is never
    // read. Without waiting, so that a FIFO is refused before anything reads it.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return {nullptr, errno == ENOENT || errno == ENOTDIR ? "modelNotInstalled" : "modelNotLoadable"};
    const OpenFile file{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return {nullptr, "modelNotLoadable"};
    const auto opened = "/proc/self/fd/" + std::to_string(descriptor);
    const auto fileBytes = static_cast<std::size_t>(status.st_size);
    // The vocabulary's tables (18 MB at 49k tokens) are built in this space.
    platform::reserveHugePageHeap(kLoadHeapBytes);
    if (!passesPreflight(opened)) return {nullptr, "modelNotLoadable"};
    if (modelFileCheckedForTesting) modelFileCheckedForTesting();

    platform::guardModelFileMapping();
    auto params = llama_model_default_params();
    params.load_mode = LLAMA_LOAD_MODE_MMAP;
    llama_model* model = llama_model_load_from_file(opened.c_str(), params);
    if (!model) {
        // The header was sound; a file that llama.cpp still refuses while the memory loading needs
        // is not there may have been refused for want of memory alone.
        if (!memoryAvailable(fileBytes + kLoadHeapBytes)) return {nullptr, {}, SIZE_MAX, true};
        return {nullptr, "modelNotLoadable"};
    }

    // Replies come from decoding one token after another: an encoder, an encoder-decoder or a
    // diffusion model cannot give one.
    if (!llama_model_has_decoder(model) || llama_model_has_encoder(model) || llama_model_is_diffusion(model)) {
        llama_model_free(model);
        return {nullptr, "modelNotLoadable"};
    }
    return {model, {}, longestFittingPromptBytes(llama_model_get_vocab(model))};
}

}  // namespace

std::filesystem::path installedTreeRoot() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // bin/kestrive, and the portable build it may hand a request to at libexec/kestrive/, belong
    // to the same tree.
    auto prefix = executable.parent_path() / "..";
    if (executable.parent_path().filename() == "kestrive" && executable.parent_path().parent_path().filename() == "libexec")
        prefix /= "..";
    return prefix.lexically_normal();
}

std::filesystem::path installedModelPath() {
    const auto root = installedTreeRoot();
    return root.empty() ? root : root / "share" / "kestrive" / "model.gguf";
}

bool modelFileLoaded() { return loaded.has_value(); }

std::filesystem::path modelFilePath() { return testingPath ? *testingPath : installedModelPath(); }

bool modelFileIsInstalledOne() { return !testingPath; }

const ModelFile& modelFile() {
    if (!loaded) loaded = load(testingPath ? *testingPath : installedModelPath());
    return *loaded;
}

void releaseModelFile() {
    if (loaded && loaded->model) llama_model_free(loaded->model);
    loaded.reset();
}

void onModelFileCheckedForTesting(std::function<void()> then) { modelFileCheckedForTesting = std::move(then); }

void useModelFileForTesting(const std::filesystem::path& path) {
    if (loaded && loaded->model) llama_model_free(loaded->model);
    loaded.reset();
    testingPath = path;
}

}  // namespace kestrive::platform::llama
