#pragma once

#include <cstdint>
#include <string>

namespace kestrive::fuzz {

// What the fuzz platform answers for the current input.
enum class Outcome : std::uint8_t {
    nameWindow,
    segmentation,
    merges,
    daySummary,
    notARecord,
    text,
    exceededContextWindow,
    guardrail,
    decodingFailure,
    refusal,
    engineFailure,
    modelUnavailable,
    oldSystem,
    tightWindow,
    count,
};

extern Outcome outcome;

// The prompt of the last request the platform was asked for (empty when none was).
extern std::string lastPrompt;

}  // namespace kestrive::fuzz
