#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kestrive::info {

// Runs `request` once more through the installed kestrive itself, as a host would, and says how it
// was served: warm by the running model service (and how many prompt tokens its warm opening
// gave), cold by a service that kestrive started, or in-process, and why; and whether its reply
// line is the same bytes as `replyHere`, the line of the run watched in this process.
nlohmann::ordered_json servedRun(const std::string& request, const std::string& replyHere, long long promptTokens);

void printServedRun(const nlohmann::ordered_json& served);

}  // namespace kestrive::info
