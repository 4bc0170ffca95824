#include "platform/llama/service/client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/generation_error.h"
#include "platform/llama/engine/core_leases.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/service/protocol.h"
#include "platform/llama/service/service_limits.h"

extern char** environ;

namespace kestrive::platform::llama::service {
namespace {

using Json = nlohmann::json;

std::optional<Connection> connection;
bool asked = false;

// The service program beside this one, detached from the host: a session of its own, standard
// streams on /dev/null, no descriptor of ours, default signal handling.
pid_t startService() {
    const auto program = serviceProgram();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return child;
}

// Says hello on a fresh connection, with the model file this process opened; the ready
// service's answer, or nothing.
std::optional<Json> hello(int socket, const ServiceIdentity& identity, int model) {
    const auto deadline = Clock::now() + kAnswerWithin;
    if (!writeFrame(socket, Frame::hello, Json{{"service", identity.text()}, {"ask", "generate"}}.dump(), deadline, model))
        return std::nullopt;
    const auto answer = readFrame(socket, deadline, 1 << 16);
    if (!answer || answer->type != Frame::ready) return std::nullopt;
    auto ready = Json::parse(answer->payload, nullptr, false);
    if (!ready.is_object() || !ready.contains("longestFittingPromptBytes") ||
        !ready["longestFittingPromptBytes"].is_number_unsigned())
        return std::nullopt;
    return ready;
}

// A connection to this process's service, started when none runs and it can be; -1 when there is
// none to be had within kStartWithin, or none at all (errno unused).
int reachService(int folder, const ServiceIdentity& identity, bool& started) {
    int socket = connectToService(folder, identity);
    // Its queue of connections is full: stopped, or flooded. No wait for it would be bounded.
    if (socket >= 0 || errno == EAGAIN) return socket;
    // None ready: one kestrive starts it, the others wait for it. A service still loading holds
    // its lock already; one that is ending holds it a little longer (its memory goes first), and
    // the new one is started once it has let go. Where no lock can be made, none can start.
    const int start = lockFile(folder, startName(identity));
    if (start < 0 && errno != EWOULDBLOCK) return -1;
    const bool starter = start >= 0;
    if (lockFileState(folder, lockName(identity)) == LockState::unusable) {
        if (starter) ::close(start);
        return -1;
    }
    if (starter) sweepEndedServices(folder);
    pid_t child = -1;
    const auto deadline = Clock::now() + kStartWithin;
    while (Clock::now() < deadline) {
        socket = connectToService(folder, identity);
        if (socket >= 0 || errno == EAGAIN) break;
        if (starter && child <= 0 && lockFileState(folder, lockName(identity)) == LockState::free) {
            child = startService();
            started = child > 0;
            if (child <= 0) break;
        }
        int status = 0;
        // The service it started ended (a model it cannot load), or no one is starting one.
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) break;
        if (!starter && lockFileState(folder, lockName(identity)) != LockState::held &&
            lockFileState(folder, startName(identity)) != LockState::held) {
            socket = connectToService(folder, identity);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    if (starter) ::close(start);
    return socket;
}

std::optional<Connection> connect() {
    if (cpuLacksKernelFeatures) return std::nullopt;  // this CPU runs none of the kernels
    if (!modelFileIsInstalledOne()) return std::nullopt;  // a model other than the installed one
    if (modelFileLoaded()) return std::nullopt;  // the model was loaded here already
    // kestrive-info watches a generation from inside: it runs here, and starts no service.
    if (generationTrace) return std::nullopt;  // watched from inside this process
    if (::access(serviceProgram().c_str(), X_OK) != 0)
        return std::nullopt;  // no service program in libexec/kestrive/
    // The service answers only what this process could have had itself: it is handed the model as
    // this process opened it, and the model this process cannot read is not loaded here either.
    const int model = ::open(installedModelPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (model < 0) return std::nullopt;  // the model cannot be opened: in-process says why
    const auto identity = serviceIdentity(model);
    const int folder = identity ? openPrivatePlace() : -1;
    if (folder < 0) {
        ::close(model);
        return std::nullopt;  // no model file, or no private folder of this user's in /tmp
    }
    Connection made;
    const int socket = reachService(folder, *identity, made.started);
    ::close(folder);
    const auto ready = socket >= 0 ? hello(socket, *identity, model) : std::nullopt;
    ::close(model);
    if (!ready) {
        if (socket >= 0) ::close(socket);
        return std::nullopt;  // none could be had, or it did not answer, or took no request from us
    }
    made.socket = socket;
    made.longestFittingPromptBytes = (*ready)["longestFittingPromptBytes"].get<std::size_t>();
    return made;
}

// The service failed this request: the rest of it runs here.
void disconnect() {
    if (connection) ::close(connection->socket);
    connection.reset();
}

}  // namespace

const Connection* serviceConnection() {
    if (!asked) {
        asked = true;
        connection = connect();
    }
    return connection ? &*connection : nullptr;
}

std::optional<Generation> generateThroughService(const ReplyRequest& request) {
    const auto* service = serviceConnection();
    if (!service) return std::nullopt;
    const int socket = service->socket;
    // The service decodes on the CPUs this process was given, as this process would have.
    auto asked = toJson(request);
    asked["cpus"] = allowedCpus();
    if (!writeFrame(socket, Frame::request, asked.dump(), Clock::now() + kAnswerWithin))
        return disconnect(), std::nullopt;
    // While it waits its turn, the queue before it must move: a service that keeps saying so but
    // serves no one is left as one stopped is.
    std::uint64_t ahead = UINT64_MAX;
    auto moved = Clock::now();
    for (;;) {
        // Every model step says so: a service stopped or stuck is left after this long.
        const auto message = readFrame(socket, Clock::now() + kProgressWithin);
        if (!message) return disconnect(), std::nullopt;
        if (message->type == Frame::progress) continue;
        if (message->type == Frame::wait) {
            const auto wait = Json::parse(message->payload, nullptr, false);
            if (!wait.is_object() || !wait.contains("ahead") || !wait["ahead"].is_number_unsigned())
                return disconnect(), std::nullopt;
            if (const auto now = wait["ahead"].get<std::uint64_t>(); now < ahead) {
                ahead = now;
                moved = Clock::now();
            } else if (Clock::now() - moved > kProgressWithin) {
                return disconnect(), std::nullopt;
            }
            continue;
        }
        const auto result = message->type == Frame::result ? Json::parse(message->payload, nullptr, false) : Json();
        if (result.is_object() && result.contains("error") && result["error"].is_number_integer()) {
            const auto which = result["error"].get<int>();
            if (which >= 0 && which <= static_cast<int>(GenerationError::Case::refusal)) {
                throw GenerationError(static_cast<GenerationError::Case>(which));
            }
        }
        if (!result.is_object() || !result.contains("bytes") || !result["bytes"].is_string() ||
            !result.contains("reachedTokenCap") || !result["reachedTokenCap"].is_boolean())
            return disconnect(), std::nullopt;
        const auto bytes = bytesOfHex(result["bytes"].get<std::string>());
        if (!bytes) return disconnect(), std::nullopt;
        return Generation{*bytes, result["reachedTokenCap"].get<bool>()};
    }
}

}  // namespace kestrive::platform::llama::service
