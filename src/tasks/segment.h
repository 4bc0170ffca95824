#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/request.h"
#include "records/segmentation.h"

namespace kestrive {

extern const std::string_view promptInstructions;

// What the prompt says before the request, written back whole as compact JSON.
inline constexpr std::string_view activityLogHeading = "ACTIVITY LOG:\n";

[[noreturn]] void runOnDevice(const Request& summary);

// The reply's result: the record's values unchanged under snake-case keys.
nlohmann::json resultDict(const GenSegmentation& segmentation);

}  // namespace kestrive
