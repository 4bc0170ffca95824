#include "frame/entry.h"

#include <algorithm>
#include <cstdint>

#include "frame/reply.h"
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
// and large enough that no model's window may hold it.
constexpr std::size_t kLargeRequestBytes = std::size_t(1) << 20;
constexpr std::size_t kMostReserved = std::size_t(1) << 30;

bool isOperatingSystemSupported() { return platform::isOperatingSystemAtLeast({26, 0, 0}); }

bool isSegmentTask(const std::string& name) {
    return name != "answer" && name != "arbitrate" && name != "name-window" && name != "day-summary";
}

// A log too long for any prompt is answered "context-window" without decoding it: its tree
// and the text written back from it would take dozens of times its size, only to be refused
// by the engine at the end. The outline reads the text as the decoder would and adds up what
// the prompt would carry; the answers and their order are what the full path would give.
// Returns when the request has to be decoded after all.
void refuseLogThatCannotFit(std::string_view bytes) {
    const auto outline = platform::jsonOutline(bytes, "task");
    if (!outline || !outline->isObject) emitUnavailable("no-input");
    if (!isOperatingSystemSupported()) emitUnavailable("os-below-macos-26");
    if (!isSegmentTask(outline->stringMember.value_or("segment"))) return;
    setFallbackReason("respond-failed");
    const auto longest = platform::backend::longestFittingPromptBytes();
    if (outline->compactBytesAtLeast <= longest - std::min(longest, activityLogHeading.size())) return;
    requireAvailableModel();
    emitUnavailable("context-window");
}

}  // namespace

void runEntry(std::optional<std::string> bytes) {
    if (!bytes || bytes->empty()) emitUnavailable("no-input");
    if (bytes->size() >= kLargeRequestBytes) {
        refuseLogThatCannotFit(*bytes);
        // Back to reading: running out of memory from here on is the request's.
        setFallbackReason("no-input");
        // The decoded tree and the text written back from it take about ten times the bytes read.
        platform::reserveHugePageHeap(std::min(16 * bytes->size(), kMostReserved));
    }
    auto request = decodeRequest(*bytes);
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
