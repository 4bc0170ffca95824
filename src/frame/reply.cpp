#include "frame/reply.h"

#include "frame/process_exit.h"
#include "platform/json_serialization.h"

namespace kestrive {

namespace {

constexpr std::string_view kFallbackLine = "{\"status\":\"unavailable\",\"reason\":\"encode-failed\"}\n";

[[noreturn]] void emitOKReply(nlohmann::json result) {
    nlohmann::json reply = {{"status", "ok"}};
    reply["result"] = std::move(result);
    const auto line = platform::jsonData(reply);
    if (!line) emitUnavailable("result-encode-failed");
    writeReplyLineAndExit(*line + '\n');
}

}  // namespace

void emitOK(const nlohmann::json& result) { emitOKReply(result); }

void emitOKText(const std::string& text) { emitOKReply(text); }

std::string unavailableLine(const std::string& reason) {
    const auto line = platform::jsonData({{"status", "unavailable"}, {"reason", reason}});
    return line ? *line + '\n' : std::string(kFallbackLine);
}

void emitUnavailable(const std::string& reason) { writeReplyLineAndExit(unavailableLine(reason)); }

}  // namespace kestrive
