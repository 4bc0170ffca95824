#include "frame/reply.h"

#include <cstring>

#include "frame/process_exit.h"
#include "platform/json_serialization.h"

namespace kestrive {

namespace {

constexpr std::string_view kFallbackLine = "{\"status\":\"unavailable\",\"reason\":\"encode-failed\"}\n";

[[noreturn]] void emitOKReply(nlohmann::json result) {
    nlohmann::json reply = {{"status", "ok"}};
    reply["result"] = std::move(result);
    auto line = platform::jsonData(reply);
    if (!line) emitUnavailable("result-encode-failed");
    *line += '\n';
    writeReplyLineAndExit(*line);
}

}  // namespace

void emitOK(const nlohmann::json& result) {
    fallbackReason = "result-encode-failed";
    emitOKReply(result);
}

void emitOKText(const std::string& text) {
    fallbackReason = "result-encode-failed";
    emitOKReply(text);
}

void emitUnavailable(std::string_view reason) {
    static constexpr std::string_view kHead = "{\"status\":\"unavailable\",\"reason\":";
    static constexpr std::string_view kTail = "}\n";
    // Static: neither the heap nor a small stack has to have room for it.
    static char line[4096];
    std::memcpy(line, kHead.data(), kHead.size());
    const auto room = sizeof line - kHead.size() - kTail.size();
    const auto quoted = platform::jsonStringInto({line + kHead.size(), room}, reason);
    if (quoted.empty()) writeReplyLineAndExit(kFallbackLine);
    std::memcpy(line + kHead.size() + quoted.size(), kTail.data(), kTail.size());
    writeReplyLineAndExit({line, kHead.size() + quoted.size() + kTail.size()});
}

void emitFallback() { emitUnavailable(fallbackReason); }

std::string unavailableLine(std::string_view reason) {
    const auto line = platform::jsonData({{"status", "unavailable"}, {"reason", std::string(reason)}});
    return line ? *line + '\n' : std::string(kFallbackLine);
}

}  // namespace kestrive
