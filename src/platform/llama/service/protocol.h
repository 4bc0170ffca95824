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
std::optional<ModelIdentity> identityOf(int openFile);

// What a service shares with every client it answers: the model file, the build (known by its
// service program, so that a newer build never meets an older one's service), and the scheduling
// priority its replies are decoded at, which is its starter's: a client at another nice value or
// policy gets a service of its own, since a process can lower its priority but not raise it back.
struct ServiceIdentity {
    ModelIdentity model, build;
    int nice = 0, policy = 0;
    bool operator==(const ServiceIdentity&) const = default;
    std::string text() const;
    std::string name() const;  // a short digest of text(), for file names
};
// This process's, for the installed tree's model file open at `model` (-1: the model's path).
std::optional<ServiceIdentity> serviceIdentity(int model = -1);
std::filesystem::path serviceProgram();

// The user's own private folder (the core leases' place), opened and checked: a directory of this
// user that no one else may enter. -1 when there is none, and then there is no service.
int openPrivatePlace();
// Names of a service's files in that folder.
std::string socketName(const ServiceIdentity& identity);
std::string lockName(const ServiceIdentity& identity);  // held by the service while it lives
std::string startName(const ServiceIdentity& identity);  // held by the one kestrive that starts it

// A lock file in the folder, opened (made when missing) and, with `wait` false, locked without
// waiting: -1 when it is held, or cannot be made (a full filesystem, a folder of that name). A lock
// file is taken away by whoever holds it last (endLockFile), so one locked is checked to be the
// file the name leads to still, and opened again when it is not. errno is EWOULDBLOCK when it is
// held.
int lockFile(int folder, const std::string& name);
// Whether anyone holds the lock of that name (made when missing); unusable when it cannot be
// made or opened (a full filesystem, a folder of that name), and then no service can start.
enum class LockState { free, held, unusable };
LockState lockFileState(int folder, const std::string& name);
// Takes the name away while its lock is held, so that no one waits on a file no one will use.
void endLockFile(int folder, const std::string& name, int locked);
// The files of services that are gone (their lock free), taken away: each model file, build and
// priority leaves three names, and a day of model changes would leave them by the hundred.
void sweepEndedServices(int folder);

// The service's socket in the checked folder, reached through /proc/self/fd so that the folder
// cannot be swapped between its check and the use; false when the path does not fit.
bool socketAddress(int folder, const ServiceIdentity& identity, sockaddr_un& address);
// A connection to the service's socket, or -1 (errno says why). Never waits: a service whose
// queue of connections is full (stopped, or flooded) gives EAGAIN at once.
int connectToService(int folder, const ServiceIdentity& identity);

enum class Frame : char {
    // client: {"service": identity, "ask": "generate" | "status" | "stop"}, and with "generate"
    // the model file it opened itself, passed along (SCM_RIGHTS): the service answers only a client
    // that could read the model too.
    hello = 'H',
    ready = 'Y',     // service: {"longestFittingPromptBytes": n, ...status}
    busy = 'B',      // service: it takes no request from this connection; the client generates itself
    request = 'Q',   // client: a ReplyRequest
    // service: {"ahead": n, "withinMs": t}: the request waits its turn behind n others, which comes
    // in about t ms; sent again as the queue moves, and at least every second
    wait = 'W',
    progress = 'P',  // service: a model step done
    // service: {"bytes": hex, "reachedTokenCap": b, "warmTokens": n}, {"error": case}, or
    // {"failed": why}, and then the client generates itself
    result = 'R',
};

// The most bytes a frame may carry: more than any prompt that fits a context window.
constexpr std::size_t kMostFrameBytes = std::size_t(64) << 20;

// Writes one frame whole before `deadline`; false when the peer is gone or too slow. A descriptor
// `passing` (>= 0) goes with the frame's first bytes.
bool writeFrame(int socket, Frame type, std::string_view payload, Clock::time_point deadline, int passing = -1);
// Reads one frame whole before `deadline`; nothing on end of stream, a timeout, a frame over
// `most` bytes or a type byte that is not one of Frame's.
struct Message {
    Frame type;
    std::string payload;
};
std::optional<Message> readFrame(int socket, Clock::time_point deadline, std::size_t most = kMostFrameBytes);
// The same, taking the first descriptor passed with the frame into `passed` (-1 when none; the
// caller closes it). Any others are closed.
std::optional<Message> readFrame(int socket, Clock::time_point deadline, std::size_t most, int& passed);

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUser(int socket);

nlohmann::json toJson(const ReplyRequest& request);
// Nothing when the JSON is not a request of this form.
std::optional<ReplyRequest> replyRequestOf(const nlohmann::json& json);

std::string hexOf(std::string_view bytes);
std::optional<std::string> bytesOfHex(std::string_view hex);

}  // namespace kestrive::platform::llama::service
