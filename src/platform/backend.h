#pragma once

// What an engine under the platform layer provides. Each backend implements these free
// functions in its own folder; an executable links exactly one of them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation_models.h"

namespace kestrive::platform::backend {

bool isOperatingSystemAtLeast(const OperatingSystemVersion& version);

Availability availability();

// Returns a handle for the session's requests.
std::size_t openSession(const std::vector<Tool>& tools, const std::string& instructions);

// Prompts longer than this many bytes cannot fit the context window whatever they say;
// SIZE_MAX when the backend cannot tell. Lets a caller refuse a huge prompt before building it.
std::size_t longestFittingPromptBytes();

std::string respondText(std::size_t session, std::string_view prompt, const GenerationOptions& options);

// The content generated for `schema`, as JSON; `includeSchemaInPrompt` asks for the
// schema's rendering to be shown to the model as well as enforced.
nlohmann::ordered_json respondContent(std::size_t session, std::string_view prompt, const GenerationSchema& schema,
                                      bool includeSchemaInPrompt, const GenerationOptions& options);

}  // namespace kestrive::platform::backend
