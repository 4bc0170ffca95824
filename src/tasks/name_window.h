/*
 * Pairs the window-naming task with the record its guided reply fills.
 */
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "frame/request.h"
#include "records/record.h"
#include "records/segmentation.h"

namespace kestrive {

extern const std::string_view nameWindowInstructions;

struct GenWindowName {
    std::string name;
    std::string category;

    static constexpr std::string_view typeName = "GenWindowName";
    // Both fields are plain strings, each with only a description attached; the list of categories
    // is spelled out in nameWindowInstructions.
    static constexpr auto properties = std::tuple{
        property("name", &GenWindowName::name, kTaskNameDescription),
        property("category", &GenWindowName::category, kCategoryDescription),
    };
};

[[noreturn]] void runNameWindow(const Request& request);

}  // namespace kestrive
