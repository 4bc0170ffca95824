/*
 * Turns a request into prompt text plus, when it has a schema, the syntax its reply is decoded
 * against, and hands both to generate().
 */
#include "platform/llama/reply_generation.h"

namespace kestrive::platform::llama {

LaidOutRequest layOut(llama_model* model, const ReplyRequest& request) {
    if (!request.schema) return {layoutPrompt(model, request.instructions, request.prompt), nullptr};
    auto syntax = std::make_unique<RecordSyntax>(*request.schema);
    const auto userText = request.includeSchemaInPrompt ? promptWithSchema(request.prompt, renderSchema(*request.schema))
                                                        : request.prompt;
    return {layoutPrompt(model, request.instructions, userText), std::move(syntax)};
}

Generation generateReply(llama_model* model, const ReplyRequest& request) {
    const auto laidOut = layOut(model, request);
    // The syntax goes as a bare pointer: laidOut still owns it and outlives the call.
    return generate(model, laidOut.prompt, request.options, laidOut.syntax.get());
}

}  // namespace kestrive::platform::llama
