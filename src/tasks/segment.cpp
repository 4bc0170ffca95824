/*
 * Splits a recorded session into tasks with a session summary and tags. The whole request is
 * serialized into the prompt, the session fills a GenSegmentation, and resultDict reshapes that
 * record into the reply's JSON. Failures inside the session call end the run with a reason derived
 * from the exception; success is emitted only after the try block.
 */
#include "tasks/segment.h"

#include <exception>
#include <type_traits>

#include "frame/reply.h"
#include "model/availability_gate.h"
#include "model/respond_guided.h"
#include "platform/foundation_models.h"
#include "platform/json_serialization.h"

namespace kestrive {

const std::string_view promptInstructions =
    "You are a productivity analyst examining a computer activity timeline from a screen recording. Identify the "
    "distinct TASKS the user performed \u2014 coherent units of work named by INTENT, not by app name. Brief app "
    "switches (< 30s) mid-task are absorbed. Cover every second with exactly one task (no gaps, no overlaps); the "
    "first task starts at 0:00:00; each task is at least 1 minute. For each task give start_time and end_time as "
    "relative H:MM:SS timestamps matching the timeline, a 2-3 word intent name, a 3-5 sentence description, a "
    "category, the apps involved, and a confidence. Also give a session summary (overview, primary_focus, "
    "time_breakdown, key_accomplishments) and 3-8 lowercase-hyphenated tags for the whole session.";

void runOnDevice(const Request& summary) {
    requireAvailableModel();

    // Declared outside the try so that the record outlives it and the reply is built where the
    // catch-all no longer applies.
    GenSegmentation segmentation;
    try {
        platform::LanguageModelSession session(platform::SystemLanguageModel::defaultModel(), {},
                                               std::string(promptInstructions));
        const auto prompt = std::string(activityLogHeading) + platform::jsonData(summary).value_or("{}");
        // No token cap: a whole session's segmentation may be long.
        const platform::GenerationOptions options{std::nullopt, kGuidedTemperature, std::nullopt};
        segmentation = session.respond(prompt, std::type_identity<GenSegmentation>(), true, options).content;
    } catch (...) {
        // std::current_exception sees the failure only while this handler is active, so it has to
        // be called here.
        emitUnavailable(unavailableReason(std::current_exception()));
    }
    emitOK(resultDict(segmentation));
}

nlohmann::json resultDict(const GenSegmentation& segmentation) {
    // Starts as an explicit array so that a segmentation without tasks gives [] and not null.
    auto tasks = nlohmann::json::array();
    for (const auto& task : segmentation.tasks) {
        // A braced list of pairs that each begin with a string becomes a JSON object, so this
        // appends one object per task.
        tasks.push_back({
            {"start_time", task.startTime},
            {"end_time", task.endTime},
            {"name", task.name},
            {"description", task.description},
            {"category", task.category},
            {"apps_used", task.appsUsed},
            {"confidence", task.confidence},
        });
    }
    return {
        {"tasks", std::move(tasks)},
        {"summary",
         {
             {"overview", segmentation.summary.overview},
             {"primary_focus", segmentation.summary.primaryFocus},
             {"time_breakdown", nlohmann::json::object()},
             {"key_accomplishments", segmentation.summary.keyAccomplishments},
         }},
        {"tags", segmentation.tags},
    };
}

}  // namespace kestrive
