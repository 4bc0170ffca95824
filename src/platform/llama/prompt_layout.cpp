#include "platform/llama/prompt_layout.h"

#include <vector>

#include <llama.h>

namespace kestrive::platform::llama {
namespace {

constexpr std::string_view kSchemaLine = "Respond with JSON that follows this JSON Schema:";

// For a model without a chat template that llama.cpp recognises (a base model, say): the
// instructions, a blank line, the prompt, a blank line -- the model continues from there.
// An empty part is left out with its blank line.
LaidOutPrompt plainLayout(std::string_view instructions, std::string_view prompt) {
    LaidOutPrompt laidOut;
    if (!instructions.empty()) laidOut.text.append(instructions).append("\n\n");
    laidOut.promptBegin = laidOut.text.size();
    laidOut.text.append(prompt);
    laidOut.promptEnd = laidOut.text.size();
    if (!prompt.empty()) laidOut.text.append("\n\n");
    return laidOut;
}

// Stands in for the prompt while the template is applied, so the prompt's place can be found
// afterwards; control characters keep it from colliding with anything a template writes.
constexpr std::string_view kPromptMark = "\x1f\x1ekestrive-prompt\x1e\x1f";

}  // namespace

LaidOutPrompt layoutPrompt(const llama_model* model, std::string_view instructions, std::string_view prompt) {
    // With no template of its own, llama.cpp would silently use ChatML, which a model never
    // trained on it only echoes.
    const char* chatTemplate = llama_model_chat_template(model, nullptr);
    if (!chatTemplate) return plainLayout(instructions, prompt);

    const std::string system(instructions);
    const std::string user(kPromptMark);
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
    // A template llama.cpp does not recognise gives a negative length; one that rewrote the
    // prompt's mark leaves no safe place to put the prompt.
    if (length < 0) return plainLayout(instructions, prompt);
    std::string laidOut(text.data(), static_cast<std::size_t>(length));
    const auto mark = laidOut.find(kPromptMark);
    if (mark == std::string::npos || laidOut.find(kPromptMark, mark + 1) != std::string::npos)
        return plainLayout(instructions, prompt);
    laidOut.replace(mark, kPromptMark.size(), prompt);
    return {laidOut, mark, mark + prompt.size(), true};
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
