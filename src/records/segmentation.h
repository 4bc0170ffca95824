/*
 * Describes a generated segmentation as plain structs, which the templates of record.h turn into a
 * schema, fill from generated content and convert back. Each struct pairs its members with a
 * `properties` table, and the two must change together: a member missing from the table is neither
 * in the schema nor read, and keeps its empty default. GenSegmentation nests the other two
 * records, so its schema and partial form include theirs.
 */
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "records/record.h"

namespace kestrive {

// Shared with GenWindowName: one task's name and category mean the same in both records.
inline constexpr std::string_view kTaskNameDescription = "2-3 word task name capturing intent, not the app";
// Only schema text: the property has no guide, so readers of the plain string must expect other
// values.
inline constexpr std::string_view kCategoryDescription =
    "One of: development, communication, research, admin, creative, other";
inline constexpr std::string_view kTagsDescription = "3-8 lowercase-hyphenated session tags";

struct GenTask {
    // Kept as text and not parsed here: 0:02:00 means two minutes after the start.
    std::string startTime;
    std::string endTime;
    std::string name;
    std::string description;
    std::string category;
    std::vector<std::string> appsUsed;
    std::string confidence;

    static constexpr std::string_view typeName = "GenTask";
    // Table order sets the schema order, the reading order and the partial form's indexes:
    // get<2>() is `name`.
    static constexpr auto properties = std::tuple{
        property("startTime", &GenTask::startTime, "Relative start time as H:MM:SS, e.g. 0:02:00"),
        property("endTime", &GenTask::endTime, "Relative end time as H:MM:SS"),
        property("name", &GenTask::name, kTaskNameDescription),
        property("description", &GenTask::description, "3-5 sentence description of what was worked on"),
        property("category", &GenTask::category, kCategoryDescription),
        property("appsUsed", &GenTask::appsUsed, "Apps involved in this task"),
        property("confidence", &GenTask::confidence, "One of: high, medium, low"),
    };
};

struct GenSummary {
    std::string overview;
    std::string primaryFocus;
    std::vector<std::string> keyAccomplishments;

    static constexpr std::string_view typeName = "GenSummary";
    static constexpr auto properties = std::tuple{
        property("overview", &GenSummary::overview, "4-6 sentence overview of what the user accomplished"),
        property("primaryFocus", &GenSummary::primaryFocus, "The main category of work"),
        property("keyAccomplishments", &GenSummary::keyAccomplishments, "2-4 specific things completed"),
    };
};

struct GenSegmentation {
    std::vector<GenTask> tasks;
    GenSummary summary;
    std::vector<std::string> tags;

    static constexpr std::string_view typeName = "GenSegmentation";
    // `summary` uses the overload without a description, so its schema entry carries none. In the
    // partial form, get<0>() is an optional list of partial tasks.
    static constexpr auto properties = std::tuple{
        property("tasks", &GenSegmentation::tasks, "The distinct tasks performed, covering the whole session"),
        property("summary", &GenSegmentation::summary),
        property("tags", &GenSegmentation::tags, kTagsDescription),
    };
};

}  // namespace kestrive
