#include "frame/entry.h"

#include <algorithm>
#include <cstdint>

#include "frame/reply.h"
#include "platform/foundation_models.h"
#include "platform/huge_page_heap.h"
#include "tasks/answer.h"
#include "tasks/arbitrate.h"
#include "tasks/day_summary.h"
#include "tasks/name_window.h"
#include "tasks/segment.h"

namespace kestrive {

namespace {

// From this size on, a request's tree is large enough for page faults to dominate its decoding.
constexpr std::size_t kLargeRequestBytes = std::size_t(1) << 20;
constexpr std::size_t kMostReserved = std::size_t(1) << 30;

bool isOperatingSystemSupported() { return platform::isOperatingSystemAtLeast({26, 0, 0}); }

}  // namespace

void runEntry(std::optional<std::string> bytes) {
    if (!bytes || bytes->empty()) emitUnavailable("no-input");
    if (bytes->size() >= kLargeRequestBytes) {
        // The decoded tree and the text written back from it take about ten times the bytes read.
        platform::reserveHugePageHeap(std::min(16 * bytes->size(), kMostReserved));
    }
    auto request = decodeRequest(*bytes);
    bytes.reset();
    if (!request) emitUnavailable("no-input");

    task = stringMember(*request, "task").value_or("segment");
    fallbackReason = task == "answer" ? "answer-failed" : "respond-failed";
    if (!isOperatingSystemSupported()) emitUnavailable("os-below-macos-26");

    if (task == "answer")
        runAnswer(stringMember(*request, "prompt").value_or(""), stringMember(*request, "evidence").value_or(""));
    if (task == "arbitrate") runArbitrate(*request);
    if (task == "name-window") runNameWindow(*request);
    if (task == "day-summary") runDaySummary(*request);
    runOnDevice(*request);
}

}  // namespace kestrive
