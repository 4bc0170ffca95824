#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct llama_model;

namespace kestrive::platform::llama {

// The text the model reads for one request, and where the caller's prompt stands in it. The prompt
// carries the host's data, so it is tokenized as plain text: a request that spells out a control
// token (a turn marker, say) cannot open or close a turn of the conversation.
struct LaidOutPrompt {
    std::string text;
    std::size_t promptBegin = 0;
    std::size_t promptEnd = 0;
    // False when the plain layout stood in for the model's chat template (none, or one llama.cpp
    // does not recognise): kestrive-info reports it, since tasks answer worse without one.
    bool chatTemplate = false;
};

// The session's instructions as the system turn and the prompt as the user turn, with the
// assistant's turn opened, in the model's own chat template.
LaidOutPrompt layoutPrompt(const llama_model* model, std::string_view instructions, std::string_view prompt);

// The prompt followed by the schema the reply must follow, when the caller asks for the schema to
// be shown to the model as well as enforced.
std::string promptWithSchema(std::string_view prompt, const nlohmann::ordered_json& schema);

}  // namespace kestrive::platform::llama
