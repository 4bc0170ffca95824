/*
 * Lays out a request's prompt for the model and decodes the reply, held to a record syntax when
 * the request has a schema.
 */
#include "platform/llama/reply_generation.h"

#include "platform/llama/decoding/record_syntax.h"
#include "platform/llama/prompt_layout.h"

namespace kestrive::platform::llama {

Generation generateReply(llama_model* model, const ReplyRequest& request) {
    if (!request.schema) return generate(model, layoutPrompt(model, request.instructions, request.prompt), request.options, nullptr);
    // generate() is handed only this object's address, so it stays a local that outlives the call.
    const RecordSyntax syntax(*request.schema);
    const auto userText = request.includeSchemaInPrompt ? promptWithSchema(request.prompt, renderSchema(*request.schema))
                                                        : request.prompt;
    return generate(model, layoutPrompt(model, request.instructions, userText), request.options, &syntax);
}

}  // namespace kestrive::platform::llama
