/*
 * Pairs the day-summary task with the record that shapes its guided reply.
 */
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/request.h"
#include "records/record.h"
#include "records/segmentation.h"

namespace kestrive {

extern const std::string_view daySummaryInstructions;

struct GenDaySummary {
    std::string overview;
    std::vector<std::string> tags;

    static constexpr std::string_view typeName = "GenDaySummary";
    // The cap of 8 matches the upper end of the 3-8 tags the instructions ask for; no minimum is
    // declared here.
    static constexpr auto properties = std::tuple{
        property("overview", &GenDaySummary::overview, "1-2 sentence overview of what the user accomplished"),
        property("tags", &GenDaySummary::tags, kTagsDescription, platform::maximumCount(8)),
    };
};

[[noreturn]] void runDaySummary(const Request& request);

}  // namespace kestrive
