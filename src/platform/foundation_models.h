#pragma once

// Our stand-in for the operating system's on-device model framework: the system model and
// its availability, sessions, generation options and the two kinds of response. The
// engine behind it is chosen at link time (platform/backend.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/generated_content.h"
#include "platform/generation_error.h"
#include "platform/generation_schema.h"

namespace kestrive::platform {

struct OperatingSystemVersion {
    int majorVersion;
    int minorVersion;
    int patchVersion;
};

bool isOperatingSystemAtLeast(const OperatingSystemVersion& version);

struct Availability {
    // Empty when the model can be used; otherwise the reason, in the platform's own words.
    std::optional<std::string> unavailableReason;
    bool isAvailable() const { return !unavailableReason; }
};

struct SystemLanguageModel {
    static SystemLanguageModel defaultModel() { return {}; }
    Availability availability() const;
};

struct Tool {};

// Sampling modes are never chosen by Kestrive; the slot exists so "unset" is explicit.
struct SamplingMode {};

struct GenerationOptions {
    std::optional<SamplingMode> sampling;
    std::optional<double> temperature;
    std::optional<std::int64_t> maximumResponseTokens;
};

template <class T>
struct Response {
    T content;
};

// A failure that is not a GenerationError (a missing reply, a broken engine call) is
// thrown as a std::exception of another type.
class LanguageModelSession {
public:
    LanguageModelSession(const SystemLanguageModel& model, std::vector<Tool> tools, std::string instructions);

    Response<std::string> respond(std::string_view prompt, const GenerationOptions& options);

    template <Generable T>
    Response<T> respond(std::string_view prompt, std::type_identity<T>, bool includeSchemaInPrompt,
                        const GenerationOptions& options) {
        const auto content = respondContent(prompt, ContentConversion<T>::generationSchema(), includeSchemaInPrompt, options);
        try {
            return {ContentConversion<T>::from(content)};
        } catch (const ContentReadError&) {
            throw GenerationError(GenerationError::Case::decodingFailure);
        }
    }

private:
    GeneratedContent respondContent(std::string_view prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                                    const GenerationOptions& options);

    std::size_t handle_;
};

}  // namespace kestrive::platform
