#include "frame/entry.h"

#include "frame/reply.h"
#include "platform/foundation_models.h"
#include "platform/model_file_loss.h"
#include "tasks/answer.h"
#include "tasks/arbitrate.h"
#include "tasks/day_summary.h"
#include "tasks/name_window.h"
#include "tasks/segment.h"

namespace kestrive {

void runEntry(const std::optional<Request>& request) {
    if (!request) emitUnavailable("no-input");
    task = stringMember(*request, "task").value_or("segment");
    if (!platform::isOperatingSystemAtLeast({26, 0, 0})) emitUnavailable("os-below-macos-26");
    // What the task's own failure mapping gives for a failure that is not a generation error.
    platform::setReplyOnModelFileLoss(unavailableLine(task == "answer" ? "answer-failed" : "respond-failed"));

    if (task == "answer")
        runAnswer(stringMember(*request, "prompt").value_or(""), stringMember(*request, "evidence").value_or(""));
    if (task == "arbitrate") runArbitrate(*request);
    if (task == "name-window") runNameWindow(*request);
    if (task == "day-summary") runDaySummary(*request);
    runOnDevice(*request);
}

}  // namespace kestrive
