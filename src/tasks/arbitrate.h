/*
 * Pairs the window-merging task with the record its guided reply is decoded into.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/request.h"
#include "records/record.h"

namespace kestrive {

extern const std::string_view arbitrateInstructions;

struct GenMerges {
    std::vector<std::vector<std::int64_t>> merges;

    static constexpr std::string_view typeName = "GenMerges";
    // The limit of 24 counts groups, not the indices inside one; a group's order and contiguity
    // are asked for only in words.
    static constexpr auto properties = std::tuple{
        property("merges", &GenMerges::merges,
                 "Groups of contiguous window indices to merge into one task; empty when every boundary is a real "
                 "task switch",
                 platform::maximumCount(24)),
    };
};

[[noreturn]] void runArbitrate(const Request& request);

}  // namespace kestrive
