// The model service: one process per user and model file that keeps the model loaded, with the
// cache entries of each task's prompt opening, and generates replies for the kestrive processes of
// the same user. kestrive starts it when it finds none; it ends when idle, when its model file is
// replaced or touched, or when asked to. Replies of capped tasks are generated together, up to
// eight at once, each model step one batch for all of them (SharedSteps); a reply that may run to
// the window (segment, answer) is generated alone. Requests beyond that wait their turn in the
// order they came, told so as the queue moves; one whose turn waits on a reply that may run to the
// window, and is not soon, is generated in its own process, on cores shared through the leases.
//
// Connections are taken in as they come and read as their bytes arrive, so one that is silent or
// slow costs no other anything. Everything a client sends is bounded by size and time, and a
// client that goes away mid-reply stops its generation at the next model step. Nothing is written
// anywhere but the socket.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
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
#include <algorithm>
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

struct Asked {
    Json json;
    engine::ReplyRequest request;
};

bool capped(const engine::ReplyRequest& request) { return request.options.maximumResponseTokens.has_value(); }

// A connection taken in whose hello, or whose request after it, has not come whole yet.
struct Arriving {
    int socket = -1;
    Clock::time_point until;
    bool greeted = false;
};

// A request read whole, waiting for its turn; its client is told how many are before it.
struct Waiting {
    int socket = -1;
    Asked asked;
    std::uint64_t toldAhead = UINT64_MAX;
    Clock::time_point told;
};

// Connections at once beyond which the oldest arriving one is let go: each costs a descriptor.
constexpr std::size_t kMostConnections = 4000;

struct State {
    service::ServiceIdentity identity;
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
    std::vector<Arriving> arriving;
    std::deque<Waiting> waiting;  // in the order their requests came
    // What tells a waiting request when its turn comes: how long a capped reply takes of the
    // service's time (a running mean, replies together counted each for their share), how long
    // one that may run to the window took, and the reply in hand.
    double cappedSecondsEach = 0;
    double uncappedReplySeconds = 0;
    bool replyUncapped = false;  // the reply in hand is a segment or answer, generated alone
    Clock::time_point replyBegun;
    // Only replies count: a host that asks the service's state now and then does not keep the
    // model in memory.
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
            {"queued", state.waiting.size()},
            {"idleSecondsLeft", std::max<long long>(0, left.count())},
            {"residentBytes", residentBytes()},
            {"warmOpenings", state.warm.openings.size()},
            {"warmBytes", state.warm.bytes()}};
}

// Whether the socket in the folder is still this service's own, and its model and build still the
// same files: a tree rebuilt or reinstalled gets a service of the new build.
bool stillCurrent(const State& state) {
    const auto now = service::identityOf(engine::installedModelPath());
    if (!now || !(*now == state.identity.model)) return false;
    const auto build = service::identityOf(service::serviceProgram());
    if (!build || !(*build == state.identity.build)) return false;
    struct stat socket {};
    return ::fstatat(state.folder, service::socketName(state.identity).c_str(), &socket, AT_SYMLINK_NOFOLLOW) == 0 &&
           socket.st_ino == state.socketInode;
}

// Whether the descriptor a client passed is this service's model file, open for reading: the
// client could then have loaded it itself.
bool readsTheModel(const State& state, int passed) {
    const int flags = passed >= 0 ? ::fcntl(passed, F_GETFL) : -1;
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY) return false;
    const auto identity = service::identityOf(passed);
    return identity && *identity == state.identity.model;
}

// A hello that has come, answered: true when it asks for a reply and may have one. A status or
// stop ask is answered here.
bool greet(State& state, const Arriving& arriving) {
    // The folder is the user's own, and the peer must be the user too.
    const auto peer = service::peerUser(arriving.socket);
    if (!peer || *peer != ::geteuid()) return false;
    // Its bytes are here: what is missing of them is not waited for long.
    int passed = -1;
    const auto hello = service::readFrame(arriving.socket, std::min(arriving.until, Clock::now() + std::chrono::milliseconds(100)),
                                          1 << 12, passed);
    const bool readable = readsTheModel(state, passed);
    if (passed >= 0) ::close(passed);
    if (!hello || hello->type != Frame::hello) return false;
    const auto asked = Json::parse(hello->payload, nullptr, false);
    if (!asked.is_object() || asked.value("service", "") != state.identity.text()) return false;
    const auto ask = asked.value("ask", "");
    const auto soon = Clock::now() + std::chrono::milliseconds(200);
    if (ask == "generate" && !readable) {
        service::writeFrame(arriving.socket, Frame::busy, "{}", soon);
        return false;
    }
    if (ask == "stop") state.stopping = true;
    if (!service::writeFrame(arriving.socket, Frame::ready, status(state).dump(), soon)) return false;
    return ask == "generate";
}

std::optional<Asked> requestOf(const std::string& payload) {
    auto parsed = Json::parse(payload, nullptr, false);
    auto request = parsed.is_discarded() ? std::nullopt : service::replyRequestOf(parsed);
    if (!request) return std::nullopt;
    return Asked{std::move(parsed), std::move(*request)};
}

void refuse(int client) {
    service::writeFrame(client, Frame::result, R"({"failed":"busy"})", Clock::now() + std::chrono::milliseconds(50));
    ::close(client);
}

// Takes in the connections that came, and reads those whose bytes arrived, without waiting on any:
// hellos answered, requests read whole go to the back of the queue, and a connection that has not
// said its part within kAnswerWithin is let go.
void tend(State& state) {
    for (;;) {
        const int client = ::accept4(state.listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        if (state.arriving.size() + state.waiting.size() >= kMostConnections) {
            ::close(client);
            continue;
        }
        state.arriving.push_back({client, Clock::now() + service::kAnswerWithin});
    }
    if (state.arriving.empty()) return;
    std::vector<pollfd> polled;
    for (const auto& arriving : state.arriving) polled.push_back({arriving.socket, POLLIN, 0});
    ::poll(polled.data(), polled.size(), 0);
    std::vector<Arriving> still;
    for (std::size_t i = 0; i < polled.size(); ++i) {
        auto arriving = state.arriving[i];
        if (!polled[i].revents) {
            if (Clock::now() < arriving.until) still.push_back(arriving);
            else ::close(arriving.socket);
            continue;
        }
        if (!arriving.greeted) {
            if (greet(state, arriving)) {
                arriving.greeted = true;
                arriving.until = Clock::now() + service::kAnswerWithin;
                still.push_back(arriving);
            } else {
                ::close(arriving.socket);
            }
            continue;
        }
        // A request comes in one write after the hello's answer: the rest of one begun is waited for
        // a little, not for the whole bound, as others' steps wait meanwhile.
        const auto sent = service::readFrame(arriving.socket, std::min(arriving.until, Clock::now() + std::chrono::milliseconds(500)));
        auto asked = sent && sent->type == Frame::request ? requestOf(sent->payload) : std::nullopt;
        if (asked) {
            state.waiting.push_back({arriving.socket, std::move(*asked), UINT64_MAX, Clock::now()});
        } else if (sent) {
            refuse(arriving.socket);
        } else {
            ::close(arriving.socket);
        }
    }
    state.arriving = std::move(still);
}

// Tells each waiting client where it stands, when that changed and at least every second. A
// request whose turn waits on replies that may run to the window, and is not soon, is generated by
// its own kestrive instead. One pass: the time before each request is the reply in hand's rest and
// what each request kept before it takes, unknown once a reply that may run to the window, not yet
// timed, is among them.
void tellWaiting(State& state) {
    const auto now = Clock::now();
    bool behindLongReply = state.replyUncapped;
    std::optional<double> before = 0.0;
    if (state.replyUncapped && state.uncappedReplySeconds <= 0) before.reset();
    if (state.replyUncapped && before)
        *before = std::max(state.uncappedReplySeconds - std::chrono::duration<double>(now - state.replyBegun).count(), 0.0);
    std::deque<Waiting> still;
    for (auto& waiting : state.waiting) {
        if (behindLongReply && (!before || *before * 1000 > service::kQueueWithin.count())) {
            refuse(waiting.socket);
            continue;
        }
        const auto ahead = static_cast<std::uint64_t>(still.size());
        if (ahead != waiting.toldAhead || now - waiting.told >= std::chrono::seconds(1)) {
            const auto within = static_cast<long long>(before.value_or(0) * 1000) + 1;
            if (!service::writeFrame(waiting.socket, Frame::wait, Json{{"ahead", ahead}, {"withinMs", within}}.dump(),
                                     now + std::chrono::milliseconds(50))) {
                ::close(waiting.socket);
                continue;
            }
            waiting.toldAhead = ahead;
            waiting.told = now;
        }
        if (capped(waiting.asked.request)) {
            if (before) *before += state.cappedSecondsEach;
        } else {
            behindLongReply = true;
            if (before && state.uncappedReplySeconds > 0) *before += state.uncappedReplySeconds;
            else before.reset();
        }
        still.push_back(std::move(waiting));
    }
    state.waiting = std::move(still);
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

// The result frame's payload for a reply, or for what its generation threw. A failure that is not
// the model's own (no memory for a context, no threads) ends the service once it has answered: its
// client generates in-process, and the next request starts a service that may fare better.
Json resultOf(State& state, const engine::Generation& generation, int warmTokens, std::exception_ptr failure) {
    if (!failure)
        return {{"bytes", service::hexOf(generation.bytes)},
                {"reachedTokenCap", generation.reachedTokenCap},
                {"warmTokens", warmTokens}};
    try {
        std::rethrow_exception(failure);
    } catch (const kestrive::platform::GenerationError& error) {
        return {{"error", static_cast<int>(error.which)}};
    } catch (const std::exception& error) {
        state.stopping = true;
        return {{"failed", error.what()}};
    }
}

void answered(State& state, int client, const Json& result, int warmTokens) {
    service::writeFrame(client, Frame::result, result.dump(), Clock::now() + service::kAnswerWithin);
    ::close(client);
    ++state.served;
    state.lastWarmTokens = warmTokens;
}

// Stream positions of the replies generated together: a prompt of some 1500 tokens with its cap.
// Eight of them take 8 x 2048 positions of cache (192 MiB for the 0.5B Qwen shape, 48 for the 135M
// SmolLM shape) while a batch runs; a reply that needs more is generated alone.
constexpr int kSharedPositions = 2048;

// One reply generated alone.
void generateAlone(State& state, Waiting& asked) {
    const int client = asked.socket;
    runOnCpusOf(state, asked.asked.json);
    engine::GenerationWatch watch;
    watch.warm = &state.warm;
    watch.afterStep = [&] {
        if (stopRequested) throw ClientGone{};
        // A client that went away leaves here, within one model step.
        if (!service::writeFrame(client, Frame::progress, {}, Clock::now() + std::chrono::milliseconds(200)))
            throw ClientGone{};
        tend(state);
        tellWaiting(state);
    };
    engine::generationWatch = &watch;
    state.replyUncapped = !capped(asked.asked.request);
    state.replyBegun = Clock::now();
    state.replying = 1;
    Json result;
    try {
        const auto generation = engine::generateReply(engine::modelFile().model, asked.asked.request);
        result = resultOf(state, generation, watch.warmTokens, nullptr);
    } catch (const ClientGone&) {
        ::close(client);
    } catch (...) {
        result = resultOf(state, {}, 0, std::current_exception());
    }
    engine::generationWatch = nullptr;
    state.replying = 0;
    const double took = std::chrono::duration<double>(Clock::now() - state.replyBegun).count();
    if (state.replyUncapped && !result.is_null())
        state.uncappedReplySeconds = state.uncappedReplySeconds > 0 ? (state.uncappedReplySeconds + took) / 2 : took;
    if (!state.replyUncapped && !result.is_null())
        state.cappedSecondsEach = state.cappedSecondsEach > 0 ? (state.cappedSecondsEach + took) / 2 : took;
    state.replyUncapped = false;
    if (!result.is_null()) answered(state, client, result, watch.warmTokens);
}

// Replies generated together, from `first`'s on, while any runs: each turn takes in the requests
// that came and joins those at the front of the queue while a stream is free (their prompts
// decode between steps), decodes one step of every reply, tells each client so and answers those
// that ended. False, with `first` untouched, when `first` itself is too long for a stream: it is
// generated alone.
bool generateTogether(State& state, engine::SharedSteps& together, Waiting& first) {
    std::map<std::uint64_t, int> clients;
    std::uint64_t nextId = 0;
    if (!together.join(nextId, first.asked.request)) return false;
    clients[nextId++] = first.socket;
    const auto begun = Clock::now();
    std::uint64_t ended = 0;
    while (!clients.empty() && !stopRequested) {
        tend(state);
        // The queue's front joins while it can; one too long for a stream waits to go alone.
        while (!state.waiting.empty() && capped(state.waiting.front().asked.request) && !together.full() &&
               together.join(nextId, state.waiting.front().asked.request)) {
            clients[nextId++] = state.waiting.front().socket;
            state.waiting.pop_front();
        }
        tellWaiting(state);
        together.turn();
        for (auto& done : together.takeEnded()) {
            const int client = clients[done.id];
            clients.erase(done.id);
            answered(state, client, resultOf(state, done.generation, done.warmTokens, done.failure), done.warmTokens);
            ++ended;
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
    if (ended > 0) {
        const double each = std::chrono::duration<double>(Clock::now() - begun).count() / static_cast<double>(ended);
        state.cappedSecondsEach = state.cappedSecondsEach > 0 ? (state.cappedSecondsEach + each) / 2 : each;
    }
    // Stopped mid-batch: each client left generates in-process.
    for (const auto& [id, client] : clients) ::close(client);
    return true;
}

// The request at the queue's front, answered.
void serveNext(State& state) {
    Waiting next = std::move(state.waiting.front());
    state.waiting.pop_front();
    if (capped(next.asked.request)) {
        runOnCpusOf(state, next.asked.json);
        std::optional<engine::SharedSteps> together;
        try {
            together.emplace(engine::modelFile().model, kSharedPositions, &state.warm);
        } catch (const std::exception&) {
            // No memory for the batch's context: the request goes alone, in a smaller one.
        }
        const bool served = together && generateTogether(state, *together, next);
        together.reset();
        state.freedToGiveBack = true;
        if (served) return;
    }
    generateAlone(state, next);
    state.freedToGiveBack = true;
}

// What tells the idle service at once that its model file or build changed: the files and the
// folders that hold them, watched. A kestrive that meets the new file starts the next service
// at once, and this one's ending (its memory given back) slowed that one's first reply by half
// when it came up to a second later, at the next look.
int watchOwnFiles() {
    const int watching = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watching < 0) return -1;
    for (const auto& file : {engine::installedModelPath(), service::serviceProgram()}) {
        ::inotify_add_watch(watching, file.c_str(), IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF);
        ::inotify_add_watch(watching, file.parent_path().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    return watching;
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
    if (!bound || ::listen(state.listening, SOMAXCONN) != 0) return false;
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
    // A burst of requests is a connection each, waiting in the queue.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    State state;
    // Tests ask for a shorter idle time; kestrive starts it with none.
    if (argc > 1) state.idleFor = std::chrono::milliseconds(std::max(1L, std::strtol(argv[1], nullptr, 10)));
    const auto identity = service::serviceIdentity();
    if (!identity) return 1;
    state.identity = *identity;
    state.folder = service::openPrivatePlace();
    if (state.folder < 0) return 1;
    // Exactly one service per identity: the others end here.
    const auto lockName = service::lockName(state.identity);
    const int lock = service::lockFile(state.folder, lockName);
    if (lock < 0) return 0;

    const auto& file = engine::modelFile();
    // Its clients find no service and load the model themselves, to the reason they always gave.
    // A model it can load but no context for (a memory limit of its starter's) ends it at the first
    // request's failure (resultOf), rather than at start, which would cost every cold request.
    if (!file.model) return service::endLockFile(state.folder, lockName, lock), 1;
    state.longestFittingPromptBytes = file.longestFittingPromptBytes;
    if (!listenOn(state)) return service::endLockFile(state.folder, lockName, lock), 1;

    const int watching = watchOwnFiles();
    while (!stopRequested && !state.stopping) {
        tend(state);
        tellWaiting(state);
        if (!state.waiting.empty()) {
            serveNext(state);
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
        std::vector<pollfd> polled{{state.listening, POLLIN, 0}};
        if (watching >= 0) {
            // What happened is read afresh by stillCurrent; the events only wake the loop.
            alignas(inotify_event) char events[4096];
            while (::read(watching, events, sizeof events) > 0) {}
            polled.push_back({watching, POLLIN, 0});
        }
        auto wake = state.lastActive + state.idleFor;
        for (const auto& arriving : state.arriving) {
            polled.push_back({arriving.socket, POLLIN, 0});
            wake = std::min(wake, arriving.until);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        ::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long long>(left.count(), 1, 1000)));
    }
    // A newer service may own the name by now; only this one's own socket is taken away.
    struct stat socket {};
    if (::fstatat(state.folder, service::socketName(state.identity).c_str(), &socket, AT_SYMLINK_NOFOLLOW) == 0 &&
        socket.st_ino == state.socketInode)
        ::unlinkat(state.folder, service::socketName(state.identity).c_str(), 0);
    ::close(state.listening);
    for (const auto& arriving : state.arriving) ::close(arriving.socket);
    for (const auto& waiting : state.waiting) ::close(waiting.socket);
    // The names go last, once the model's memory has gone: a kestrive that finds the lock held
    // waits to start the next service until this one is out of the way.
    state.warm = {};
    engine::releaseModelFile();
    if (const int start = service::lockFile(state.folder, service::startName(state.identity)); start >= 0)
        service::endLockFile(state.folder, service::startName(state.identity), start);
    service::endLockFile(state.folder, lockName, lock);
    return 0;
}
