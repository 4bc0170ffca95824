// The llama.cpp engine under the platform layer: the model installed beside the executable, one
// context per request, and every reply decoded token by token on the CPU -- by the model service
// that keeps the model loaded (service/), or here when it cannot, to the same bytes.

#include "platform/backend.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <llama.h>

#include "platform/generation_error.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/prompt_bound.h"
#include "platform/llama/reply_generation.h"
#include "platform/llama/decoding/utf8_text.h"
#include "platform/llama/service/client.h"

namespace kestrive::platform::backend {
namespace {

namespace engine = kestrive::platform::llama;

std::vector<std::string> sessionInstructions;

const std::string& instructionsOf(std::size_t session) {
    if (session >= sessionInstructions.size()) throw std::runtime_error("no such session");
    return sessionInstructions[session];
}

llama_model* availableModel() {
    llama_model* model = engine::modelFile().model;
    if (!model) throw GenerationError(GenerationError::Case::assetsUnavailable);
    return model;
}

}  // namespace

// The version gate belongs to the platform layer; any Linux runs this engine.
bool isOperatingSystemAtLeast(const OperatingSystemVersion&) { return true; }

Availability availability() {
    // A ready service has the model loaded; anything else is found out here, as it always was.
    if (engine::service::serviceConnection()) return {};
    const auto& file = engine::modelFile();
    // Memory that ran out is the task's failure, met where the model is used.
    if (file.model || file.memoryRanOut) return {};
    return {file.unavailableReason};
}

std::size_t openSession(const std::vector<Tool>&, const std::string& instructions) {
    sessionInstructions.push_back(instructions);
    return sessionInstructions.size() - 1;
}

std::size_t longestFittingPromptBytes() {
    if (const auto* service = engine::service::serviceConnection()) return service->longestFittingPromptBytes;
    return engine::modelFile().longestFittingPromptBytes;
}

namespace {

engine::Generation generateReply(const engine::ReplyRequest& request) {
    if (auto generation = engine::service::generateThroughService(request)) return std::move(*generation);
    return engine::generateReply(availableModel(), request);
}

}  // namespace

std::string respondText(std::size_t session, std::string_view prompt, const GenerationOptions& options) {
    const auto generation = generateReply({instructionsOf(session), std::string(prompt), std::nullopt, false, options});
    return engine::validUtf8(generation.bytes);
}

nlohmann::ordered_json respondContent(std::size_t session, std::string_view prompt, const GenerationSchema& schema,
                                      bool includeSchemaInPrompt, const GenerationOptions& options) {
    const auto generation = generateReply({instructionsOf(session), std::string(prompt), schema, includeSchemaInPrompt, options});
    // Out of tokens before the record closed: what there is cannot be read as the record.
    if (generation.reachedTokenCap) throw GenerationError(GenerationError::Case::decodingFailure);

    try {
        return nlohmann::ordered_json::parse(generation.bytes);
    } catch (const nlohmann::json::exception&) {
        throw GenerationError(GenerationError::Case::decodingFailure);
    }
}

}  // namespace kestrive::platform::backend
