#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrive::info {

// Reads one request on standard input and runs it in this process on the model at `modelPath`
// exactly as kestrive would, watching every step: the checks in their order, the task chosen and
// why, the laid-out prompt and its tokens, the times, the reply's tokens, why generation ended,
// and the reply line kestrive would write. `request`, when given, gets the request's bytes.
nlohmann::ordered_json explainRequest(const std::filesystem::path& modelPath, std::string* request = nullptr);

void printExplanation(const nlohmann::ordered_json& explanation);

}  // namespace kestrive::info
