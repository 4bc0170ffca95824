/*
 * Turns a day's task list into a short overview with tags. Each task becomes one bullet in the
 * prompt, and the guided record's two fields become the reply. One malformed task refuses the
 * whole request, so no summary is built from part of a day.
 */
#include "tasks/day_summary.h"

#include "frame/reply.h"
#include "model/respond_guided.h"

namespace kestrive {

const std::string_view daySummaryInstructions =
    "You are summarizing a day of computer activity. Given the tasks the user performed with their categories and "
    "durations, write a 1-2 sentence overview of the session and 3-8 lowercase-hyphenated tags.";

void runDaySummary(const Request& request) {
    const auto tasks = request.find("tasks");
    // An empty list is refused too, so the prompt has at least one bullet under its heading.
    if (tasks == request.end() || !tasks->is_array() || tasks->empty()) emitUnavailable("bad-request");
    for (const auto& element : *tasks)
        if (!element.is_object()) emitUnavailable("bad-request");

    std::string prompt = "TASKS PERFORMED:\n";
    bool first = true;
    for (const auto& element : *tasks) {
        const auto name = stringMember(element, "name");
        const auto category = stringMember(element, "category");
        const auto minutes = element.find("minutes");
        if (!name || !category || minutes == element.end()) emitUnavailable("bad-request");
        // A duration with no whole-minute form (not a number, or outside the range) cannot be
        // written into the prompt.
        const auto whole = wholePart(*minutes);
        if (!whole) emitUnavailable("bad-request");

        if (!first) prompt += '\n';
        first = false;
        // Name "Inbox", category "admin" and 42 minutes give "- Inbox [admin] 42 min".
        prompt += "- " + *name + " [" + *category + "] " + std::to_string(*whole) + " min";
    }

    const auto summary = respondGuided<GenDaySummary>(std::string(daySummaryInstructions), prompt, 512);
    emitOK({{"overview", summary.overview}, {"tags", summary.tags}});
}

}  // namespace kestrive
