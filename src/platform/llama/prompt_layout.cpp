#include "platform/llama/prompt_layout.h"

#include <vector>

#include <llama.h>

namespace kestrive::platform::llama {
namespace {

constexpr std::string_view kSchemaLine = "Respond with JSON that follows this JSON Schema:";

// For a model without a chat template that llama.cpp recognises (a base model, say): the
// instructions, a blank line, the prompt, a blank line -- the model continues from there.
// An empty part is left out with its blank line.
std::string plainLayout(std::string_view instructions, std::string_view prompt) {
    std::string text;
    for (const auto part : {instructions, prompt}) {
        if (part.empty()) continue;
        text.append(part);
        text.append("\n\n");
    }
    return text;
}

}  // namespace

std::string layoutPrompt(const llama_model* model, std::string_view instructions, std::string_view prompt) {
    // With no template of its own, llama.cpp would silently use ChatML, which a model never
    // trained on it only echoes.
    const char* chatTemplate = llama_model_chat_template(model, nullptr);
    if (!chatTemplate) return plainLayout(instructions, prompt);

    const std::string system(instructions);
    const std::string user(prompt);
    std::vector<llama_chat_message> messages;
    if (!system.empty()) messages.push_back({"system", system.c_str()});
    messages.push_back({"user", user.c_str()});

    std::vector<char> text(2 * (system.size() + user.size()) + 256);
    auto length = llama_chat_apply_template(chatTemplate, messages.data(), messages.size(), /*add_ass=*/true,
                                            text.data(), static_cast<int32_t>(text.size()));
    if (length > static_cast<int32_t>(text.size())) {
        text.resize(static_cast<std::size_t>(length));
        length = llama_chat_apply_template(chatTemplate, messages.data(), messages.size(), /*add_ass=*/true,
                                           text.data(), static_cast<int32_t>(text.size()));
    }
    // A template llama.cpp does not recognise gives a negative length.
    if (length < 0) return plainLayout(instructions, prompt);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string promptWithSchema(std::string_view prompt, const nlohmann::ordered_json& schema) {
    std::string text(prompt);
    text.append("\n\n");
    text.append(kSchemaLine);
    text.append("\n");
    text.append(schema.dump());
    return text;
}

}  // namespace kestrive::platform::llama
