/*
 * Names and categorizes one activity window by passing its digest to the model as JSON and
 * replying with the two generated strings.
 */
#include "tasks/name_window.h"

#include "frame/reply.h"
#include "model/respond_guided.h"
#include "platform/json_serialization.h"

namespace kestrive {

const std::string_view nameWindowInstructions =
    "You are naming one window of computer activity from a screen recording. From the digest, give the task a "
    "2-3 word name capturing the user's intent (not the app name) and a category: development, communication, "
    "research, admin, creative, or other.";

void runNameWindow(const Request& request) {
    const auto digest = request.find("digest");
    if (digest == request.end() || !digest->is_object()) emitUnavailable("bad-request");

    // The digest's members are not checked, so {} is accepted; if serialization yields nothing,
    // the prompt carries {} too.
    const auto prompt = "WINDOW DIGEST:\n" + platform::jsonData(*digest).value_or("{}");
    const auto named = respondGuided<GenWindowName>(std::string(nameWindowInstructions), prompt, 256);
    emitOK({{"name", named.name}, {"category", named.category}});
}

}  // namespace kestrive
