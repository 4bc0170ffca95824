// The platform for the in-process fuzz target: what it answers is chosen per input, by the
// input's first byte, so one run drives every kind of outcome (each record, text, each
// generation failure, an unavailable model, an old system, a tight context window).

#include <cstdint>
#include <stdexcept>

#include "fuzz/fuzz_backend.h"
#include "platform/backend.h"

namespace kestrive::fuzz {

// The starting value only matters before the first input; the fuzz target overwrites it for each
// non-empty input.
Outcome outcome = Outcome::nameWindow;
std::string lastPrompt;

}  // namespace kestrive::fuzz

namespace kestrive::platform::backend {

namespace {

using Json = nlohmann::ordered_json;
using fuzz::Outcome;

// Reached when the chosen outcome holds no answer for the call being made, so it covers more than
// the generation failures: nameWindow lands here if the task asks for text, and so does text if it
// asks for a record.
[[noreturn]] void throwScriptedFailure() {
    using Case = GenerationError::Case;
    switch (fuzz::outcome) {
    case Outcome::exceededContextWindow: throw GenerationError(Case::exceededContextWindowSize);
    case Outcome::guardrail: throw GenerationError(Case::guardrailViolation);
    case Outcome::decodingFailure: throw GenerationError(Case::decodingFailure);
    case Outcome::refusal: throw GenerationError(Case::refusal);
    // Not a GenerationError, so a task's mapping for other failures gets exercised too.
    default: throw std::runtime_error("engine failure");
    }
}

}  // namespace

// The version asked about is ignored; the outcome alone decides.
bool isOperatingSystemAtLeast(const OperatingSystemVersion&) { return fuzz::outcome != Outcome::oldSystem; }

Availability availability() {
    if (fuzz::outcome == Outcome::modelUnavailable) return {"Model Not Ready"};
    return {};
}

// One id serves every session, since neither respond function reads it.
std::size_t openSession(const std::vector<Tool>&, const std::string&) { return 0; }

// With 64, a large request whose outline counts 65 prompt bytes is refused before decoding;
// SIZE_MAX lets any count through.
std::size_t longestFittingPromptBytes() { return fuzz::outcome == Outcome::tightWindow ? 64 : SIZE_MAX; }

std::string respondText(std::size_t, std::string_view prompt, const GenerationOptions&) {
    // Recorded before anything can throw, so the target can compare prompt lengths after a failed
    // generation as well.
    fuzz::lastPrompt = prompt;
    if (fuzz::outcome != Outcome::text) throwScriptedFailure();
    // The cut falls at byte 40 whatever is there, so a multi-byte character may be split; a
    // shorter prompt is taken whole.
    return "You spent the morning in Xcode. \xe2\x80\x94 " + std::string(prompt.substr(0, 40));
}

// The schema is ignored: a task may be handed another task's record and has to cope with the
// mismatch.
Json respondContent(std::size_t, std::string_view prompt, const GenerationSchema&, bool, const GenerationOptions&) {
    fuzz::lastPrompt = prompt;
    const Json task = {{"startTime", "0:00:00"}, {"endTime", "0:05:00"}, {"name", "Fixing tests"},
                       {"description", "d"},      {"category", "development"}, {"appsUsed", {"Xcode"}},
                       {"confidence", "high"}};
    switch (fuzz::outcome) {
    case Outcome::nameWindow: return {{"name", "Fixing tests"}, {"category", "development"}};
    case Outcome::segmentation:
        return {{"tasks", {task}},
                {"summary", {{"overview", "o"}, {"primaryFocus", "p"}, {"keyAccomplishments", {"k"}}}},
                {"tags", {"a-b"}}};
    case Outcome::merges: return {{"merges", {{0, 1}, {3}}}};
    case Outcome::daySummary: return {{"overview", "A day."}, {"tags", {"work", "tests", "review"}}};
    case Outcome::notARecord: return {{"unexpected", true}};
    // tightWindow also ends here, as a plain engine failure, when its prompt was let through.
    default: throwScriptedFailure();
    }
}

}  // namespace kestrive::platform::backend
