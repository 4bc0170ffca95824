#include "advice.h"

namespace kestrive::info {

std::string adviceFor(std::string_view reason) {
    if (reason == "no-input")
        return "fix the request: one strict JSON object, written whole, then standard input closed";
    if (reason == "bad-request") return "fix the request: the task's members, as the protocol gives them";
    if (reason.starts_with("model-unavailable-cpuNotSupported"))
        return "run on a CPU with what the engine's kernels were built for (kestrive-info lists them)";
    if (reason.starts_with("model-unavailable-"))
        return "fix the installation: place a GGUF model that loads, and check it with kestrive-info";
    if (reason == "context-window")
        return "when the prompt did not fit: send less (split the log); when the reply filled the window: "
               "the model did not close its reply, so use a model that follows the instructions, and expect "
               "the same reply on a retry";
    if (reason == "decoding-failure")
        return "the model did not write the record within the task's cap: a larger or instruction-tuned model";
    if (reason == "rate-limited") return "try once more, later";
    if (reason == "respond-failed" || reason == "answer-failed")
        return "an engine or memory failure: check memory limits and the model file; a retry gives the same "
               "reply unless those change";
    if (reason == "guardrail" || reason == "unsupported" || reason == "refusal")
        return "the platform refused the generation: not retried with the same request";
    return "see the reason codes in kestrive(1)";
}

}  // namespace kestrive::info
