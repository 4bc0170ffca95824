#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_serialization.h"

namespace kestrive {

// What the run would make of a request, learned in one pass over its text without building its
// tree: the task it picks, whether the task's own request checks pass, and how long a prompt it
// makes. For a request far too large to decode on the chance, as every check and every prompt of
// the tasks reads (tasks/): a change there is a change here.
struct RequestOutline {
    std::string task;  // as the run picks it: "segment" when missing, not a string or unknown
    bool passesChecks = false;  // false: the task answers bad-request
    // The prompt is at least this long (the segment log's heading counted, the other tasks' not).
    std::size_t promptBytesAtLeast = 0;
    // The top-level members the task reads, with how often each key occurs; empty for segment,
    // which reads them all.
    std::vector<platform::KeptMember> readMembers;
};

// Nothing when the text is no JSON object (the run answers no-input).
std::optional<RequestOutline> outlineRequest(std::string_view bytes);

}  // namespace kestrive
