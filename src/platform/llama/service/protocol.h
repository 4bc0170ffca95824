#pragma once

// What kestrive and the model service say to each other over the service's Unix socket: framed
// messages, each a type byte, a 32-bit little-endian length and that many bytes of JSON. Both
// ends bound every read by size and time, so a peer that sends nothing, garbage, a cut message or
// far too much costs only its own connection.

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/llama/reply_generation.h"

namespace kestrive::platform::llama::service {

using Clock = std::chrono::steady_clock;

// The model file a service serves, known by what the path leads to: a file replaced or touched is
// another model, and gets another service.
struct ModelIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    bool operator==(const ModelIdentity&) const = default;
    std::string text() const;
};
std::optional<ModelIdentity> identityOf(const std::filesystem::path& model);

// The user's own private folder (the core leases' place), opened and checked: a directory of this
// user that no one else may enter. -1 when there is none, and then there is no service.
int openPrivatePlace();
// Names of a service's files in that folder.
std::string socketName(const ModelIdentity& identity);
std::string lockName(const ModelIdentity& identity);  // held by the service while it lives
std::string startName(const ModelIdentity& identity);  // held by the one kestrive that starts it

// The service's socket in the checked folder, reached through /proc/self/fd so that the folder
// cannot be swapped between its check and the use; false when the path does not fit.
bool socketAddress(int folder, const ModelIdentity& identity, sockaddr_un& address);
// A connection to the service's socket, or -1 (errno says why).
int connectToService(int folder, const ModelIdentity& identity);

enum class Frame : char {
    hello = 'H',     // client: {"model": identity, "ask": "generate" | "status" | "stop"}
    ready = 'Y',     // service: {"longestFittingPromptBytes": n, ...status}
    busy = 'B',      // service: serving another request; the client generates itself
    wait = 'W',      // service: {"withinMs": n}: busy, and this connection's turn comes in about n ms
    request = 'Q',   // client: a ReplyRequest
    progress = 'P',  // service: a model step done
    result = 'R',    // service: {"bytes": hex, "reachedTokenCap": b, "warmTokens": n} or {"error": case}
};

// The most bytes a frame may carry: more than any prompt that fits a context window.
constexpr std::size_t kMostFrameBytes = std::size_t(64) << 20;

// Writes one frame whole before `deadline`; false when the peer is gone or too slow.
bool writeFrame(int socket, Frame type, std::string_view payload, Clock::time_point deadline);
// Reads one frame whole before `deadline`; nothing on end of stream, a timeout, a frame over
// `most` bytes or a type byte that is not one of Frame's.
struct Message {
    Frame type;
    std::string payload;
};
std::optional<Message> readFrame(int socket, Clock::time_point deadline, std::size_t most = kMostFrameBytes);

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUser(int socket);

nlohmann::json toJson(const ReplyRequest& request);
// Nothing when the JSON is not a request of this form.
std::optional<ReplyRequest> replyRequestOf(const nlohmann::json& json);

std::string hexOf(std::string_view bytes);
std::optional<std::string> bytesOfHex(std::string_view hex);

}  // namespace kestrive::platform::llama::service
