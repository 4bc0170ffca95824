#pragma once

#include <nlohmann/json.hpp>

namespace kestrive::info {

// The model service that keeps the installed model loaded for kestrive: running or not, and when
// running its own account (pid, since, requests served, idle time left, memory, warm openings).
nlohmann::ordered_json serviceReport();

// Asks it to stop: it finishes what it is doing and ends. True when one was running.
bool stopService();

void printService(const nlohmann::ordered_json& report);

}  // namespace kestrive::info
