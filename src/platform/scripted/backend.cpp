// A backend driven by files, for tests: KESTRIVE_SCRIPT says what the platform answers,
// and KESTRIVE_TRANSCRIPT receives everything the program asked of it. The transcript is
// rewritten whole on every touch, because the process ends without returning.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "platform/backend.h"
#include "platform/model_file_loss.h"

namespace kestrive::platform::backend {

namespace {

using Json = nlohmann::ordered_json;

struct ScriptFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const Json& script() {
    static const Json loaded = [] {
        const char* path = std::getenv("KESTRIVE_SCRIPT");
        if (!path) return Json::object();
        std::ifstream file(path, std::ios::binary);
        if (!file) return Json::object();
        auto parsed = Json::parse(std::istreambuf_iterator<char>(file), {}, nullptr, false);
        return parsed.is_object() ? parsed : Json::object();
    }();
    return loaded;
}

// Without a transcript file nothing is kept, so a long in-process run stays flat.
const char* transcriptPath() {
    static const char* path = std::getenv("KESTRIVE_TRANSCRIPT");
    return path;
}

Json& transcript() {
    static Json recorded = {{"availabilityChecks", 0}, {"sessions", Json::array()}};
    return recorded;
}

void saveTranscript() {
    std::ofstream(transcriptPath(), std::ios::binary | std::ios::trunc) << transcript().dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json renderOptions(const GenerationOptions& options) {
    return {
        {"sampling", nullptr},
        {"temperature", options.temperature ? Json(*options.temperature) : Json(nullptr)},
        {"maximumResponseTokens", options.maximumResponseTokens ? Json(*options.maximumResponseTokens) : Json(nullptr)},
    };
}

void recordRequest(std::size_t session, std::string_view prompt, Json schema, bool includeSchemaInPrompt,
                   const GenerationOptions& options) {
    if (!transcriptPath()) return;
    transcript()["sessions"][session]["requests"].push_back({
        {"prompt", prompt},
        {"schema", std::move(schema)},
        {"includeSchemaInPrompt", includeSchemaInPrompt},
        {"options", renderOptions(options)},
    });
    saveTranscript();
}

// Recursion that no stack holds.
[[gnu::noinline]] int overflowTheStack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return overflowTheStack(depth + 1) + frame[0];
}

// The scripted reply of the wanted kind ("text" or "content"); a scripted error is thrown.
const Json& scriptedReply(const char* kind) {
    const auto reply = script().find("reply");
    if (reply == script().end() || !reply->is_object()) throw ScriptFailure("no reply scripted");
    if (const auto error = reply->find("error"); error != reply->end()) {
        using Case = GenerationError::Case;
        static const std::pair<const char*, Case> cases[] = {
            {"exceededContextWindowSize", Case::exceededContextWindowSize},
            {"guardrailViolation", Case::guardrailViolation},
            {"unsupportedGuide", Case::unsupportedGuide},
            {"unsupportedLanguageOrLocale", Case::unsupportedLanguageOrLocale},
            {"decodingFailure", Case::decodingFailure},
            {"rateLimited", Case::rateLimited},
            {"refusal", Case::refusal},
            {"assetsUnavailable", Case::assetsUnavailable},
        };
        for (const auto& [name, which] : cases)
            if (*error == name) throw GenerationError(which);
        throw ScriptFailure("scripted failure");
    }
    // A generation that never ends, for a test to send the process a signal mid-request.
    if (reply->value("hang", false)) {
        for (;;) ::pause();
    }
    // A fault deep in an engine, where no error can be thrown.
    if (const auto fault = reply->find("fault"); fault != reply->end() && fault->is_string()) {
        if (*fault == "abort") std::abort();
        if (*fault == "stack") overflowTheStack(0);
    }
    // As the engine meets a model file truncated under it: a signal, not an error.
    if (reply->value("modelFileLost", false)) {
        guardModelFileMapping();
        // A faulting read runs again for as long as a handler lets it.
        for (;;) std::raise(SIGBUS);
    }
    const auto found = reply->find(kind);
    if (found == reply->end()) throw ScriptFailure("reply of another kind");
    return *found;
}

}  // namespace

bool isOperatingSystemAtLeast(const OperatingSystemVersion& version) {
    const auto os = script().value("os", std::string("26.0.0"));
    OperatingSystemVersion running{0, 0, 0};
    std::sscanf(os.c_str(), "%d.%d.%d", &running.majorVersion, &running.minorVersion, &running.patchVersion);
    const auto key = [](const OperatingSystemVersion& v) {
        return std::tuple(v.majorVersion, v.minorVersion, v.patchVersion);
    };
    return key(running) >= key(version);
}

Availability availability() {
    if (transcriptPath()) {
        transcript()["availabilityChecks"] = transcript()["availabilityChecks"].get<int>() + 1;
        saveTranscript();
    }
    const auto scripted = script().find("availability");
    if (scripted != script().end() && scripted->is_object() && scripted->contains("unavailable")) {
        const auto& reason = (*scripted)["unavailable"];
        return {reason.is_string() ? reason.get<std::string>() : reason.dump()};
    }
    return {};
}

std::size_t openSession(const std::vector<Tool>& tools, const std::string& instructions) {
    if (!transcriptPath()) return 0;
    auto renderedTools = Json::array();
    for (std::size_t i = 0; i < tools.size(); ++i) renderedTools.push_back(Json::object());
    auto& sessions = transcript()["sessions"];
    sessions.push_back({{"tools", renderedTools}, {"instructions", instructions}, {"requests", Json::array()}});
    saveTranscript();
    return sessions.size() - 1;
}

// A script can set a bound so that a test can see a caller refuse a prompt before asking.
std::size_t longestFittingPromptBytes() {
    const auto bound = script().find("longestFittingPromptBytes");
    if (bound != script().end() && bound->is_number_unsigned()) return bound->get<std::size_t>();
    return SIZE_MAX;
}

std::string respondText(std::size_t session, std::string_view prompt, const GenerationOptions& options) {
    recordRequest(session, prompt, nullptr, false, options);
    const auto& text = scriptedReply("text");
    if (!text.is_string()) throw ScriptFailure("text reply is not a string");
    return text.get<std::string>();
}

Json respondContent(std::size_t session, std::string_view prompt, const GenerationSchema& schema,
                    bool includeSchemaInPrompt, const GenerationOptions& options) {
    recordRequest(session, prompt, renderSchema(schema), includeSchemaInPrompt, options);
    return scriptedReply("content");
}

}  // namespace kestrive::platform::backend
