#pragma once

#include <cstdint>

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

}  // namespace kestrive::fuzz
