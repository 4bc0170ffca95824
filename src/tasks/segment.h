#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/request.h"
#include "records/segmentation.h"

namespace kestrive {

extern const std::string_view promptInstructions;

[[noreturn]] void runOnDevice(const Request& summary);

// The reply's result: the record's values unchanged under snake-case keys.
nlohmann::json resultDict(const GenSegmentation& segmentation);

}  // namespace kestrive
