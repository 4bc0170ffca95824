/*
 * Turns the outcome of a run into one JSON line and hands it to writeReplyLineAndExit. An ok reply
 * is built as a JSON tree, and becomes an unavailable one if it cannot be encoded or does not fit
 * the output. Unavailable lines are pieced together in a buffer around the quoted reason, with a
 * constant line as last resort. The current fallback reason is shared state: each change also
 * prepares the standing line in advance.
 */
#include "frame/reply.h"

#include <cstring>
#include <span>

#include "frame/process_exit.h"
#include "platform/json/writing.h"
#include "platform/json_serialization.h"
#include "platform/reply_channel.h"

namespace kestrive {

namespace {

constexpr std::string_view kFallbackLine = "{\"status\":\"unavailable\",\"reason\":\"encode-failed\"}\n";
constexpr std::string_view kHead = "{\"status\":\"unavailable\",\"reason\":";
constexpr std::string_view kTail = "}\n";

// Only a view: the characters passed to setFallbackReason must outlive it, as string literals do.
std::string_view currentFallback = "no-input";

// The unavailable line for `reason` in `out`; empty when it does not fit or the reason is not
// UTF-8.
std::string_view unavailableLineInto(std::span<char> out, std::string_view reason) {
    // Keeps the unsigned subtraction below from wrapping round.
    if (out.size() < kHead.size() + kTail.size()) return {};
    std::memcpy(out.data(), kHead.data(), kHead.size());
    // Quoted straight into its final place, leaving room for the tail: "no-input" gives 33 + 10 +
    // 2 = 45 bytes.
    const auto quoted = platform::jsonStringInto(out.subspan(kHead.size(), out.size() - kHead.size() - kTail.size()), reason);
    if (quoted.empty()) return {};
    std::memcpy(out.data() + kHead.size() + quoted.size(), kTail.data(), kTail.size());
    return {out.data(), kHead.size() + quoted.size() + kTail.size()};
}

[[noreturn]] void emitOKReply(nlohmann::json result) {
    nlohmann::json reply = {{"status", "ok"}};
    reply["result"] = std::move(result);
    auto line = platform::jsonData(reply);
    if (!line) emitUnavailable("result-encode-failed");
    *line += '\n';
    // Under a file-size limit a shorter failure line may fit where the result does not.
    if (!platform::fitsStandardOutput(line->size())) emitUnavailable("result-encode-failed");
    writeReplyLineAndExit(*line);
}

}  // namespace

void emitOK(const nlohmann::json& result) {
    // Set before the result is copied, so running out of memory in the copy is already reported as
    // an encoding failure.
    setFallbackReason("result-encode-failed");
    emitOKReply(result);
}

void emitOKText(const std::string& text) {
    setFallbackReason("result-encode-failed");
    emitOKReply(text);
}

void emitUnavailable(std::string_view reason) {
    // Static: neither the heap nor a small stack has to have room for it.
    static char room[4096];
    auto line = unavailableLineInto(room, reason);
    std::string larger;
    // Tried again only when the reason's own bytes overflow the room; a short one that is not
    // UTF-8 goes on to kFallbackLine.
    if (line.empty() && kHead.size() + reason.size() + kTail.size() > sizeof room) {
        try {
            // Sized so that the gap between head and tail is exactly the written length, escapes
            // included.
            larger.resize(kHead.size() + platform::json::writtenStringLength(reason) + kTail.size());
            line = unavailableLineInto(larger, reason);
        } catch (...) {
            line = {};
        }
    }
    if (line.empty() || !platform::fitsStandardOutput(line.size())) line = kFallbackLine;
    writeReplyLineAndExit(line);
}

void setFallbackReason(std::string_view reason) {
    currentFallback = reason;
    static char room[256];
    const auto line = unavailableLineInto(room, reason);
    // A reason too long for the 256 bytes leaves kFallbackLine standing, while emitFallback still
    // works from the full reason.
    platform::setStandingReply(line.empty() ? kFallbackLine : line);
}

std::string_view fallbackReason() { return currentFallback; }

void emitFallback() { emitUnavailable(currentFallback); }

}  // namespace kestrive
