#pragma once

#include <exception>

namespace kestrive::platform {

// How a generation request fails on the model's side. Callers tell the cases apart;
// whatever detail a case carries (a refusal's explanation, say) is not kept.
struct GenerationError : std::exception {
    enum class Case {
        exceededContextWindowSize,
        assetsUnavailable,
        guardrailViolation,
        unsupportedGuide,
        unsupportedLanguageOrLocale,
        decodingFailure,
        rateLimited,
        concurrentRequests,
        refusal,
    };

    explicit GenerationError(Case which) : which(which) {}
    const char* what() const noexcept override { return "generation failed"; }

    Case which;
};

}  // namespace kestrive::platform
