/*
 * Answers one free-text question from the evidence it is handed and ends the run with a single
 * reply. The model check comes first, then one session call produces the text, and the emit
 * functions turn the outcome into the reply. Control does not come back from them, which is what
 * lets runAnswer be declared noreturn.
 */
#include "tasks/answer.h"

#include "frame/reply.h"
#include "model/availability_gate.h"
#include "platform/foundation_models.h"

namespace kestrive {

const std::string_view answerInstructions =
    "You are answering a question about the user's own recorded computer activity, using ONLY the evidence "
    "provided. Ground every claim in that evidence. If the evidence does not contain enough to answer, say so "
    "plainly and briefly \u2014 do not guess, invent, or draw on outside knowledge. When the evidence is a timeline "
    "of apps and window titles, summarize what the user was doing in your own words, but name only the apps, "
    "sites, and durations that appear in the evidence \u2014 never invent an app, site, or number. When the evidence "
    "carries computed period figures, answer like a helpful recap of the person's day, not a data dump: lead with "
    "where most of the time went, using the in-focus durations as the time in each app; use the window titles to "
    "say concretely what was being worked on or watched; and mention actively-interacting time only when it "
    "differs a lot from focus time (that gap usually means reading or watching). Speak naturally in the second "
    "person, round numbers the way a person would, and close with the single most notable thing from the period "
    "when the evidence shows one. Keep the answer concise.";

void runAnswer(const std::string& prompt, const std::string& evidence) {
    // Stays outside the try so that its own outcome is not folded into answer-failed.
    requireAvailableModel();

    std::string answer;
    try {
        platform::LanguageModelSession session(platform::SystemLanguageModel::defaultModel(), {},
                                               std::string(answerInstructions));
        const auto text = "EVIDENCE:\n" + evidence + "\n\nQUESTION:\n" + prompt;
        // The low temperature keeps the wording close to the evidence, and the empty last option
        // leaves the answer without a token cap.
        answer = session.respond(text, {std::nullopt, 0.2, std::nullopt}).content;
    } catch (...) {
        // Every failure reads the same to the host here; the finer codes are for guided tasks.
        emitUnavailable("answer-failed");
    }
    // Emitting after the try keeps the catch-all from covering the success reply.
    emitOKText(answer);
}

}  // namespace kestrive
