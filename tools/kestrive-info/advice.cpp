/*
 * Turns the reason code of a refused or failed reply into one sentence a host can act on.
 * adviceFor matches the code alone and ends in a pointer to the manual when nothing matches.
 * modelAdviceFor adds the model's paths for the two faults a file can cure, and passes other codes
 * on to adviceFor.
 */
#include "advice.h"

namespace kestrive::info {

std::string adviceFor(std::string_view reason) {
    if (reason == "no-input")
        return "fix the request: one strict JSON object, written whole, then standard input closed";
    if (reason == "bad-request") return "fix the request: the task's members, as the protocol gives them";
    // Tested ahead of the general "model-unavailable-" prefix below, which would match this code
    // too and advise replacing a model when the CPU is at fault.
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
    // An empty or unknown code ends here, so callers get a usable sentence for whatever they pass.
    return "see the reason codes in kestrive(1)";
}

std::string modelAdviceFor(std::string_view reason, const std::filesystem::path& path,
                           const std::filesystem::path& installedPath) {
    // The comparison is of normalized text and does not touch the disk: /m/./a.gguf equals
    // /m/a.gguf, but a symbolic link and its target count as different paths.
    const bool installed = path.lexically_normal() == installedPath.lexically_normal();
    const auto place = "place it, or a symbolic link to it, at " + installedPath.lexically_normal().string();
    if (reason == "model-unavailable-modelNotInstalled")
        return installed ? "place a GGUF model at " + path.lexically_normal().string() +
                               " (a symbolic link to one will do), or check a file first with kestrive-info MODEL.gguf"
                         : "name a GGUF file that is there; once kestrive-info MODEL.gguf finds it loads, " + place;
    if (reason == "model-unavailable-modelNotLoadable")
        return installed ? "put a GGUF model that loads at " + path.lexically_normal().string() +
                               " in place of what is there; check a file first with kestrive-info MODEL.gguf"
                         : "this file will not do: check another GGUF model with kestrive-info MODEL.gguf; once one "
                           "loads, " + place;
    // Codes other than the two above, the CPU one included, do not depend on which path was
    // checked.
    return adviceFor(reason);
}

}  // namespace kestrive::info
