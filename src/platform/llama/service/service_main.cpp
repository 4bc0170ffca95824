// The model service: one process per user and model file that keeps the model loaded, with the
// cache entries of each task's prompt opening, and generates replies for the kestrive processes of
// the same user. kestrive starts it when it finds none; it ends when idle, when its model file is
// replaced or touched, or when asked to. Replies of capped tasks are generated together, up to
// eight at once, each model step one batch for all of them (SharedSteps); a reply that may run to
// the window (segment, answer) is generated alone, and a request that finds the service busy with
// one waits its turn or is generated in its own process, on cores shared through the leases.
//
// Everything a client sends is bounded by size and time, and a client that goes away mid-reply
// stops its generation at the next model step. Nothing is written anywhere but the socket.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "platform/generation_error.h"
#include "platform/llama/engine/core_leases.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/reply_generation.h"
#include "platform/llama/shared_steps.h"
#include "platform/llama/service/protocol.h"
#include "platform/llama/service/service_limits.h"

namespace {

namespace engine = kestrive::platform::llama;
namespace service = kestrive::platform::llama::service;
using service::Clock;
using service::Frame;
using service::Message;
using Json = nlohmann::json;

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

struct ClientGone {};

struct State {
    service::ModelIdentity identity;
    ino_t socketInode = 0;
    int folder = -1;
    int listening = -1;
    std::size_t longestFittingPromptBytes = 0;
    std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
    std::uint64_t served = 0;
    std::size_t replying = 0;  // replies being generated now
    bool freedToGiveBack = false;  // memory freed since it was last given back (kGiveBackAfter)
    int lastWarmTokens = 0;  // of the last reply: prompt tokens that came from a warm opening
    std::vector<int> startCpus = engine::allowedCpus();  // the CPUs it was started on
    // Connections told to wait for their turn, oldest first, and what tells when it comes: how long
    // a capped reply takes (a running mean), and the reply in hand.
    std::deque<int> queued;
    double cappedReplySeconds = 0;
    bool replyCapped = false;
    Clock::time_point replyBegun;
    Clock::time_point lastActive = Clock::now();
    Clock::duration idleFor = service::kIdleFor;
    engine::WarmOpenings warm;
    bool stopping = false;
};

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

Json status(const State& state) {
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state.lastActive);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(state.idleFor) - idle;
    return {{"longestFittingPromptBytes", state.longestFittingPromptBytes},
            {"pid", ::getpid()},
            {"model", engine::installedModelPath().string()},
            {"identity", state.identity.text()},
            {"since", std::chrono::duration_cast<std::chrono::seconds>(state.since.time_since_epoch()).count()},
            {"served", state.served},
            {"replying", state.replying},
            {"lastWarmTokens", state.lastWarmTokens},
            {"cpus", engine::allowedCpus()},
            {"queued", state.queued.size()},
            {"idleSecondsLeft", std::max<long long>(0, left.count())},
            {"residentBytes", residentBytes()},
            {"warmOpenings", state.warm.openings.size()},
            {"warmBytes", state.warm.bytes()}};
}

// Whether the socket in the folder is still this service's own, and its model still the same file.
bool stillCurrent(const State& state) {
    const auto now = service::identityOf(engine::installedModelPath());
    if (!now || !(*now == state.identity)) return false;
    struct stat socket {};
    return ::fstatat(state.folder, service::socketName(state.identity).c_str(), &socket, AT_SYMLINK_NOFOLLOW) == 0 &&
           socket.st_ino == state.socketInode;
}

// How soon a connection that comes now would have its turn: after the reply in hand and those
// queued before it. Nothing when that is not soon or not known: the reply in hand is not a capped
// one (segment and answer may run to the window), or no capped reply has been timed yet.
std::optional<std::chrono::milliseconds> turnIn(const State& state) {
    if (!state.replyCapped || state.cappedReplySeconds <= 0 || state.queued.size() >= service::kMostQueued)
        return std::nullopt;
    const double elapsed = std::chrono::duration<double>(Clock::now() - state.replyBegun).count();
    const double wait = std::max(state.cappedReplySeconds - elapsed, 0.0) +
                        static_cast<double>(state.queued.size()) * state.cappedReplySeconds;
    const auto turn = std::chrono::milliseconds(static_cast<long long>(wait * 1000) + 1);
    if (turn > service::kQueueWithin) return std::nullopt;
    return turn;
}

// Connections that came while a reply is being generated, answered at once without reading what
// they sent: told when their turn comes where that is soon, else that it is busy, and then they
// generate in their own process.
void answerWaiting(State& state) {
    for (;;) {
        const int waiting = ::accept4(state.listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (waiting < 0) return;
        const auto soon = Clock::now() + std::chrono::milliseconds(50);
        if (const auto turn = turnIn(state);
            turn && service::writeFrame(waiting, Frame::wait, Json{{"withinMs", turn->count()}}.dump(), soon)) {
            state.queued.push_back(waiting);
            continue;
        }
        service::writeFrame(waiting, Frame::busy, "{}", soon);
        ::close(waiting);
    }
}

// Each reply decodes on the CPUs its kestrive was started on, the host's one knob, as it would
// in-process; CPUs this process may not use leave it on those it started on.
void runOnCpusOf(const State& state, const Json& asked) {
    std::vector<int> cpus;
    if (const auto listed = asked.find("cpus"); listed != asked.end() && listed->is_array() && listed->size() <= CPU_SETSIZE)
        for (const auto& cpu : *listed) {
            if (!cpu.is_number_integer()) {
                cpus.clear();
                break;
            }
            cpus.push_back(cpu.get<int>());
        }
    if (!engine::runOnCpus(cpus)) engine::runOnCpus(state.startCpus);
}

// The result frame's payload for a reply, or for what its generation threw.
Json resultOf(const engine::Generation& generation, int warmTokens, std::exception_ptr failure) {
    if (!failure)
        return {{"bytes", service::hexOf(generation.bytes)},
                {"reachedTokenCap", generation.reachedTokenCap},
                {"warmTokens", warmTokens}};
    try {
        std::rethrow_exception(failure);
    } catch (const kestrive::platform::GenerationError& error) {
        return {{"error", static_cast<int>(error.which)}};
    } catch (const std::exception& error) {
        // Its client generates in-process, where the same failure gives the same reply.
        return {{"failed", error.what()}};
    }
}

struct Asked {
    Json json;
    engine::ReplyRequest request;
};

std::optional<Asked> requestOf(const std::string& payload) {
    auto parsed = Json::parse(payload, nullptr, false);
    auto request = parsed.is_discarded() ? std::nullopt : service::replyRequestOf(parsed);
    if (!request) return std::nullopt;
    return Asked{std::move(parsed), std::move(*request)};
}

// Stream positions of the replies generated together: a prompt of some 1500 tokens with its cap.
// Eight of them take 8 x 2048 positions of cache (192 MiB for the 0.5B Qwen shape, 48 for the 135M
// SmolLM shape) while a batch runs; a reply that needs more is generated alone.
constexpr int kSharedPositions = 2048;

void generateFor(State& state, int client, const std::string& payload) {
    const auto deadline = [] { return Clock::now() + service::kAnswerWithin; };
    const auto asked = requestOf(payload);
    if (!asked) {
        service::writeFrame(client, Frame::result, R"({"failed":"not a request"})", deadline());
        return;
    }
    const auto* request = &asked->request;
    runOnCpusOf(state, asked->json);
    engine::GenerationWatch watch;
    watch.warm = &state.warm;
    watch.afterStep = [&] {
        if (stopRequested) throw ClientGone{};
        // A client that went away leaves the batch here, within one model step.
        if (!service::writeFrame(client, Frame::progress, {}, Clock::now() + std::chrono::milliseconds(200)))
            throw ClientGone{};
        answerWaiting(state);
    };
    engine::generationWatch = &watch;
    state.replyCapped = request->options.maximumResponseTokens.has_value();
    state.replyBegun = Clock::now();
    state.replying = 1;
    Json result;
    try {
        const auto generation = engine::generateReply(engine::modelFile().model, *request);
        result = resultOf(generation, watch.warmTokens, nullptr);
    } catch (const ClientGone&) {
        engine::generationWatch = nullptr;
        state.replyCapped = false;
        state.replying = 0;
        return;
    } catch (...) {
        result = resultOf({}, 0, std::current_exception());
    }
    engine::generationWatch = nullptr;
    state.replying = 0;
    if (state.replyCapped) {
        const double took = std::chrono::duration<double>(Clock::now() - state.replyBegun).count();
        state.cappedReplySeconds = state.cappedReplySeconds > 0 ? (state.cappedReplySeconds + took) / 2 : took;
    }
    state.replyCapped = false;
    ++state.served;
    state.lastWarmTokens = watch.warmTokens;
    service::writeFrame(client, Frame::result, result.dump(), deadline());
}

// The hello of a new connection, answered: true when it asks for replies, after the service said
// it is ready. A status or stop ask is answered here. `helloWithin`: how long its hello may take to
// arrive. A client sends it as soon as it connects, so one that waited its turn has sent it long
// before, and one that has not costs the others little.
bool greet(State& state, int client, Clock::duration helloWithin) {
    // The folder is the user's own, and the peer must be the user too.
    const auto peer = service::peerUser(client);
    if (!peer || *peer != ::geteuid()) return false;
    const auto hello = service::readFrame(client, Clock::now() + helloWithin, 1 << 12);
    if (!hello || hello->type != Frame::hello) return false;
    const auto asked = Json::parse(hello->payload, nullptr, false);
    if (!asked.is_object() || asked.value("model", "") != state.identity.text()) return false;
    const auto ask = asked.value("ask", "");
    if (ask == "stop") state.stopping = true;
    if (!service::writeFrame(client, Frame::ready, status(state).dump(), Clock::now() + service::kAnswerWithin)) return false;
    return ask == "generate";
}

bool capped(const engine::ReplyRequest& request) { return request.options.maximumResponseTokens.has_value(); }

// Replies generated together, from `first`'s request on, while any runs: each turn takes in the
// connections that came (their prompts join between steps), decodes one step of every reply, tells
// each client so and answers those that ended. A request that cannot join (all streams taken, too
// long for one, or a task that may run to the window) is told the service failed it, and its
// kestrive generates in-process. False, with `first` untouched, when `first` itself is too long
// for a stream: it is generated alone.
bool serveTogether(State& state, engine::SharedSteps& together, int first, const Asked& asked) {
    std::map<std::uint64_t, int> clients;
    std::uint64_t nextId = 0;
    const auto refuse = [](int client) {
        service::writeFrame(client, Frame::result, R"({"failed":"busy"})", Clock::now() + std::chrono::milliseconds(50));
        ::close(client);
    };
    const auto join = [&](int client, const engine::ReplyRequest& request) {
        if (capped(request) && together.join(nextId, request)) {
            clients[nextId++] = client;
        } else {
            refuse(client);
        }
    };
    // One that needs more positions than a stream holds is generated alone (false).
    if (!together.join(nextId, asked.request)) return false;
    clients[nextId++] = first;
    while (!clients.empty() && !stopRequested) {
        for (;;) {
            const int client = ::accept4(state.listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            std::optional<Message> sent;
            if (greet(state, client, std::chrono::milliseconds(100)))
                sent = service::readFrame(client, Clock::now() + service::kAnswerWithin);
            const auto joining = sent && sent->type == Frame::request ? requestOf(sent->payload) : std::nullopt;
            if (joining) {
                join(client, joining->request);
            } else if (sent) {
                refuse(client);
            } else {
                ::close(client);
            }
        }
        together.turn();
        for (auto& ended : together.takeEnded()) {
            const int client = clients[ended.id];
            clients.erase(ended.id);
            service::writeFrame(client, Frame::result, resultOf(ended.generation, ended.warmTokens, ended.failure).dump(),
                                Clock::now() + service::kAnswerWithin);
            ::close(client);
            ++state.served;
            state.lastWarmTokens = ended.warmTokens;
        }
        // A client that went away leaves the batch here, within one model step.
        for (const auto id : together.running()) {
            if (service::writeFrame(clients[id], Frame::progress, {}, Clock::now() + std::chrono::milliseconds(200)))
                continue;
            together.leave(id);
            ::close(clients[id]);
            clients.erase(id);
        }
        state.replying = clients.size();
        state.lastActive = Clock::now();
    }
    state.replying = 0;
    // Stopped mid-batch: each client left generates in-process.
    for (const auto& [id, client] : clients) ::close(client);
    return true;
}

void serve(State& state, int client, Clock::duration helloWithin = service::kAnswerWithin) {
    if (!greet(state, client, helloWithin)) return;
    // A kestrive asks once; a few more on one connection cost nothing.
    for (int replies = 0; replies < 16; ++replies) {
        const auto request = service::readFrame(client, Clock::now() + service::kAnswerWithin);
        if (!request || request->type != Frame::request) return;
        if (auto asked = requestOf(request->payload); asked && capped(asked->request)) {
            runOnCpusOf(state, asked->json);
            std::optional<engine::SharedSteps> together;
            try {
                together.emplace(engine::modelFile().model, kSharedPositions, &state.warm);
            } catch (const std::exception&) {
                // No memory for the batch's context: the request goes alone, in a smaller one.
            }
            const int shared = together ? ::dup(client) : -1;
            const bool served = shared >= 0 && serveTogether(state, *together, shared, *asked);
            together.reset();
            state.freedToGiveBack = true;
            if (served) {
                state.lastActive = Clock::now();
                return;
            }
            if (shared >= 0) ::close(shared);
        }
        generateFor(state, client, request->payload);
        state.freedToGiveBack = true;
        state.lastActive = Clock::now();
    }
}

bool listenOn(State& state) {
    const auto name = service::socketName(state.identity);
    sockaddr_un address;
    if (!service::socketAddress(state.folder, state.identity, address)) return false;
    // Only a dead service's socket can be there: this one holds the lock.
    ::unlinkat(state.folder, name.c_str(), 0);
    state.listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state.listening < 0) return false;
    const mode_t before = ::umask(077);
    const bool bound = ::bind(state.listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(before);
    if (!bound || ::listen(state.listening, 64) != 0) return false;
    struct stat socket {};
    if (::fstatat(state.folder, name.c_str(), &socket, AT_SYMLINK_NOFOLLOW) != 0) return false;
    state.socketInode = socket.st_ino;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = onStop;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGHUP, &stop, nullptr);

    State state;
    // Tests ask for a shorter idle time; kestrive starts it with none.
    if (argc > 1) state.idleFor = std::chrono::milliseconds(std::max(1L, std::strtol(argv[1], nullptr, 10)));
    const auto identity = service::identityOf(engine::installedModelPath());
    if (!identity) return 1;
    state.identity = *identity;
    state.folder = service::openPrivatePlace();
    if (state.folder < 0) return 1;
    const int lock = ::openat(state.folder, service::lockName(state.identity).c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Exactly one service per model file: the others end here.
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;

    const auto& file = engine::modelFile();
    // Its clients find no service and load the model themselves, to the reason they always gave.
    if (!file.model) return 1;
    state.longestFittingPromptBytes = file.longestFittingPromptBytes;
    if (!listenOn(state)) return 1;

    while (!stopRequested && !state.stopping) {
        // Those told to wait are served first, in the order they came.
        if (!state.queued.empty()) {
            const int client = state.queued.front();
            state.queued.pop_front();
            serve(state, client, std::chrono::milliseconds(100));
            ::close(client);
            state.lastActive = Clock::now();
            continue;
        }
        // A request's context, its buffers and its threads' arenas were freed; given back too once
        // the burst is over, the service's memory stays where one request leaves it instead of
        // creeping up with the count.
        if (state.freedToGiveBack && Clock::now() - state.lastActive >= service::kGiveBackAfter) {
            ::malloc_trim(0);
            state.freedToGiveBack = false;
        }
        if (Clock::now() - state.lastActive >= state.idleFor || !stillCurrent(state)) break;
        pollfd waiting{state.listening, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.idleFor - (Clock::now() - state.lastActive));
        const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 1, 1000));
        if (::poll(&waiting, 1, timeout) <= 0) continue;
        const int client = ::accept4(state.listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        state.lastActive = Clock::now();
        serve(state, client);
        ::close(client);
        state.lastActive = Clock::now();
    }
    // A newer service may own the name by now; only this one's own socket is taken away.
    struct stat socket {};
    if (::fstatat(state.folder, service::socketName(state.identity).c_str(), &socket, AT_SYMLINK_NOFOLLOW) == 0 &&
        socket.st_ino == state.socketInode)
        ::unlinkat(state.folder, service::socketName(state.identity).c_str(), 0);
    return 0;
}
