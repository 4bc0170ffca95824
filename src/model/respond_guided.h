#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "frame/reply.h"
#include "model/availability_gate.h"
#include "platform/foundation_models.h"

namespace kestrive {

// Every guided call samples at this temperature and shows the model its schema.
inline constexpr double kGuidedTemperature = 0.1;

// One guided response from a fresh session. Returns only with a whole record: every
// failure ends the run with its reason code.
template <platform::Generable Record>
Record respondGuided(const std::string& instructions, const std::string& prompt, std::int64_t maximumResponseTokens) {
    requireAvailableModel();
    try {
        platform::LanguageModelSession session(platform::SystemLanguageModel::defaultModel(), {}, instructions);
        const platform::GenerationOptions options{std::nullopt, kGuidedTemperature, maximumResponseTokens};
        return session.respond(prompt, std::type_identity<Record>(), true, options).content;
    } catch (...) {
        emitUnavailable(unavailableReason(std::current_exception()));
    }
}

}  // namespace kestrive
