#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

struct llama_model;

namespace kestrive::platform::llama {

// The model every request runs on: the file installed beside the executable, at
// <folder of the executable>/../share/kestrive/model.gguf. It is loaded on first use, memory-mapped,
// and kept until the process ends; a file that cannot be used is looked at only once.
struct ModelFile {
    llama_model* model = nullptr;        // null when unavailable
    std::string unavailableReason;       // "modelNotInstalled" or "modelNotLoadable" when unavailable
    // The longest caller prompt that could fit the context window (prompt_bound.h), worked out
    // once with the vocabulary.
    std::size_t longestFittingPromptBytes = SIZE_MAX;
    // Memory ran out while it loaded: no fault of the file's, so the model counts as available and
    // the request fails as its task fails (respond-failed, answer-failed).
    bool memoryRanOut = false;
};

const ModelFile& modelFile();
// The model's memory given back, for a process that is about to end and must not be seen holding
// it (the model service, before it lets its name go).
void releaseModelFile();

// Set before any constructor runs when this CPU lacks a feature the linked kernels were compiled
// for and no other build took the request over (kernel_cpu_check.cpp): the model is then
// unavailable, "cpuNotSupported", and nothing of the engine runs.
inline bool cpuLacksKernelFeatures = false;

// Whether the model is already loaded in this process: a request then goes on here.
bool modelFileLoaded();

// The path modelFile() reads; the model service serves only the installed one.
std::filesystem::path modelFilePath();
bool modelFileIsInstalledOne();

// The installed tree this program belongs to: the folder above bin/, or above libexec/kestrive/
// for the portable builds there (empty when the executable's own path cannot be read).
std::filesystem::path installedTreeRoot();

// Where modelFile() looks: <folder of the executable>/../share/kestrive/model.gguf (empty when the
// executable's own path cannot be read).
std::filesystem::path installedModelPath();

}  // namespace kestrive::platform::llama
