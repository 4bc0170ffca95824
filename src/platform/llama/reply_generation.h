#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation_models.h"
#include "platform/generation_schema.h"
#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/generation.h"
#include "platform/llama/prompt_layout.h"

struct llama_model;

namespace kestrive::platform::llama {

// One reply the platform is asked for: the session's instructions, the prompt and, for guided
// generation, the record schema. A value, so that it can be generated here or sent to the model
// service and generated there, to the same bytes.
struct ReplyRequest {
    std::string instructions;
    std::string prompt;
    std::optional<GenerationSchema> schema;  // absent: plain text
    bool includeSchemaInPrompt = false;
    GenerationOptions options;
};

// A request as the model reads it: its prompt laid out, and the record syntax its reply is decoded
// against (none for plain text). The one way a request becomes a prompt, alone or beside others.
struct LaidOutRequest {
    LaidOutPrompt prompt;
    std::unique_ptr<RecordSyntax> syntax;
};
LaidOutRequest layOut(llama_model* model, const ReplyRequest& request);

// Lays out the prompt and decodes the reply on `model` (generate()).
Generation generateReply(llama_model* model, const ReplyRequest& request);

}  // namespace kestrive::platform::llama
