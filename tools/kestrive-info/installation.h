#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/llama/model_file/model_file.h"

namespace kestrive::info {

// The backend's model, loaded as a request loads it, timed, with what llama.cpp said meanwhile that
// could explain a refusal.
struct ModelLoad {
    const platform::llama::ModelFile* file = nullptr;
    double seconds = 0;
    std::string engineComplaints;
};
ModelLoad loadModel();

// The model at `path` as the backend found it: whether it loads, with the reply a request would
// get and a sentence on why when it does not, and its facts when it does.
nlohmann::ordered_json modelReport(const std::filesystem::path& path, const ModelLoad& load);

// The kernels this program runs and why, as its start-up check decided: kestrive decides the same.
nlohmann::ordered_json cpuReport();

// The cores this process may run on and, with a model loaded, the threads a request alone uses.
nlohmann::ordered_json threadsReport();

// One request through the kestrive beside this program, as a host runs it: a process, the request
// on standard input, the reply line on standard output.
nlohmann::ordered_json timeRequest(
    std::string_view request = R"({"task":"name-window","digest":{"apps":["Xcode"],"titles":["ReplyWriter.swift"]}})");

void printInstallation(const nlohmann::ordered_json& report);

}  // namespace kestrive::info
