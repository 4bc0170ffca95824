/*
 * Turns model trouble into short reason codes, before a generation by asking for availability and
 * after one by sorting the exception that ended it.
 */
#include "model/availability_gate.h"

#include "frame/reply.h"
#include "platform/foundation_models.h"

namespace kestrive {

void requireAvailableModel() {
    const auto availability = platform::SystemLanguageModel::defaultModel().availability();
    if (!availability.isAvailable()) emitUnavailable("model-unavailable-" + *availability.unavailableReason);
}

// The pointer must hold an exception, since rethrowing is how its type is found.
std::string unavailableReason(std::exception_ptr failure) {
    using Case = platform::GenerationError::Case;
    try {
        std::rethrow_exception(failure);
    } catch (const platform::GenerationError& error) {
        switch (error.which) {
        case Case::exceededContextWindowSize: return "context-window";
        case Case::guardrailViolation: return "guardrail";
        case Case::unsupportedGuide:
        case Case::unsupportedLanguageOrLocale: return "unsupported";
        case Case::decodingFailure: return "decoding-failure";
        case Case::rateLimited: return "rate-limited";
        case Case::refusal: return "refusal";
        // Covers assetsUnavailable and concurrentRequests, which thus read the same as an
        // exception of another type.
        default: return "respond-failed";
        }
    } catch (...) {
        return "respond-failed";
    }
}

}  // namespace kestrive
