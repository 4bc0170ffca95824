/*
 * Asks the model which neighbouring activity windows belong together. The request is checked and
 * flattened into one numbered line per window, and the guided reply goes out as groups of those
 * numbers. Malformed input ends the run as bad-request before the model is asked.
 */
#include "tasks/arbitrate.h"

#include "frame/reply.h"
#include "model/respond_guided.h"

namespace kestrive {

const std::string_view arbitrateInstructions =
    "You are reviewing candidate activity windows from a screen recording, listed one per line as \"index: "
    "digest\". Adjacent windows that belong to the same unit of work should be merged. Return groups of contiguous "
    "window indices to merge, each group in ascending order; return no groups if every boundary is a genuine task "
    "switch.";

void runArbitrate(const Request& request) {
    const auto windows = request.find("windows");
    if (windows == request.end() || !windows->is_array()) emitUnavailable("bad-request");
    for (const auto& window : *windows)
        if (!window.is_object()) emitUnavailable("bad-request");
    if (windows->empty()) emitUnavailable("bad-request");

    std::string prompt = "CANDIDATE WINDOWS:\n";
    bool first = true;
    for (const auto& window : *windows) {
        const auto index = window.find("i");
        const auto i = index == window.end() ? std::nullopt : exactInteger(*index);
        // The dereference below relies on emitUnavailable not returning.
        if (!i) emitUnavailable("bad-request");
        const auto line = stringMember(window, "line");
        if (!line) emitUnavailable("bad-request");

        if (!first) prompt += '\n';
        first = false;
        // The request's own index is written, not the position: i 7 with line "Mail" gives "7:
        // Mail", so the returned groups use the caller's numbering.
        prompt += std::to_string(*i) + ": " + *line;
    }

    const auto merges = respondGuided<GenMerges>(std::string(arbitrateInstructions), prompt, 512);
    emitOK({{"merges", merges.merges}});
}

}  // namespace kestrive
