/*
 * Forwards the platform interface to whichever backend is linked in. A session is just the handle
 * the backend returned at construction, passed back with each request; exceptions from the backend
 * go through unchanged.
 */
#include "platform/foundation_models.h"

#include "platform/backend.h"

namespace kestrive::platform {

bool isOperatingSystemAtLeast(const OperatingSystemVersion& version) {
    return backend::isOperatingSystemAtLeast(version);
}

Availability SystemLanguageModel::availability() const { return backend::availability(); }

// The model argument is unused, as the backend functions take no model.
LanguageModelSession::LanguageModelSession(const SystemLanguageModel&, std::vector<Tool> tools, std::string instructions)
    : handle_(backend::openSession(tools, instructions)) {}

Response<std::string> LanguageModelSession::respond(std::string_view prompt, const GenerationOptions& options) {
    return {backend::respondText(handle_, prompt, options)};
}

GeneratedContent LanguageModelSession::respondContent(std::string_view prompt, const GenerationSchema& schema,
                                                      bool includeSchemaInPrompt, const GenerationOptions& options) {
    // Each response gets a fresh GenerationID.
    return GeneratedContent(backend::respondContent(handle_, prompt, schema, includeSchemaInPrompt, options), GenerationID());
}

}  // namespace kestrive::platform
