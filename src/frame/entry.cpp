#include "frame/entry.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "frame/reply.h"
#include "frame/request_outline.h"
#include "model/availability_gate.h"
#include "platform/backend.h"
#include "platform/foundation_models.h"
#include "platform/huge_page_heap.h"
#include "platform/json_serialization.h"
#include "tasks/answer.h"
#include "tasks/arbitrate.h"
#include "tasks/day_summary.h"
#include "tasks/name_window.h"
#include "tasks/segment.h"

namespace kestrive {

namespace {

// From this size on, a request's tree is large enough for page faults to dominate its decoding,
// and large enough that no model's window may hold it. (The fuzz build lowers it.)
#ifndef KESTRIVE_LARGE_REQUEST_BYTES
#define KESTRIVE_LARGE_REQUEST_BYTES (std::size_t(1) << 20)
#endif
constexpr std::size_t kLargeRequestBytes = KESTRIVE_LARGE_REQUEST_BYTES;
constexpr std::size_t kMostReserved = std::size_t(1) << 30;

bool isOperatingSystemSupported() { return platform::isOperatingSystemAtLeast({26, 0, 0}); }

// A request too large to decode on the chance is answered from its outline where that tells the
// answer: its tree and the text written back from it would take ten times its size or more, only
// for the task to refuse it or the engine to find its prompt too long. The outline reads the text
// as the decoder would, checks it as the task would and adds up what the prompt would carry; the
// answers and their order are what the full path would give. Returns when the request has to be
// decoded after all, with the top-level members its task reads (none: all of them).
std::vector<platform::KeptMember> refuseRequestThatCannotFit(std::string_view bytes) {
    const auto outline = outlineRequest(bytes);
    if (!outline) emitUnavailable("no-input");
    if (!isOperatingSystemSupported()) emitUnavailable("os-below-macos-26");
    const bool answers = outline->task == "answer";
    setFallbackReason(answers ? "answer-failed" : "respond-failed");
    if (!outline->passesChecks) emitUnavailable("bad-request");
    if (outline->promptBytesAtLeast <= platform::backend::longestFittingPromptBytes()) return outline->readMembers;
    requireAvailableModel();
    // The answer task gives one code for every failure of its generation.
    emitUnavailable(answers ? "answer-failed" : "context-window");
}

}  // namespace

void runEntry(std::optional<std::string> bytes) {
    if (!bytes || bytes->empty()) emitUnavailable("no-input");
    std::vector<platform::KeptMember> readMembers;
    if (bytes->size() >= kLargeRequestBytes) {
        readMembers = refuseRequestThatCannotFit(*bytes);
        // Back to reading: running out of memory from here on is the request's.
        setFallbackReason("no-input");
        // The decoded tree and the text written back from it take about ten times the bytes read.
        platform::reserveHugePageHeap(std::min(16 * bytes->size(), kMostReserved));
    }
    auto request = decodeRequest(*bytes, readMembers);
    bytes.reset();
    if (!request) emitUnavailable("no-input");

    task = stringMember(*request, "task").value_or("segment");
    // What the task's own failure mapping gives for a failure that is not a generation error.
    setFallbackReason(task == "answer" ? "answer-failed" : "respond-failed");
    if (!isOperatingSystemSupported()) emitUnavailable("os-below-macos-26");

    if (task == "answer")
        runAnswer(stringMember(*request, "prompt").value_or(""), stringMember(*request, "evidence").value_or(""));
    if (task == "arbitrate") runArbitrate(*request);
    if (task == "name-window") runNameWindow(*request);
    if (task == "day-summary") runDaySummary(*request);
    runOnDevice(*request);
}

}  // namespace kestrive
