#pragma once

#include <nlohmann/json.hpp>

#include "installation.h"

namespace kestrive::info {

// Measures this machine with the loaded model -- prompt and reply decoding, near the start of the
// window and deeper in -- through the same session calls the tasks make, and works out each task's
// expected time for a request of a given size: to its token cap, and for the uncapped tasks to the
// end of the window.
nlohmann::ordered_json measureSpeed(const ModelLoad& load);

void printSpeed(const nlohmann::ordered_json& speed);

}  // namespace kestrive::info
