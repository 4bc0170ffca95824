// The model service as kestrive meets it: started by the first request that finds none, serving
// the next ones warm, and failing in every way a process can fail -- unreachable, killed, stopped,
// speaking nonsense -- while each request still gets the reply it gets in-process, byte for byte.
// Every tree stops the programs it ran (InstalledTree's destructor), services included.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/llama/engine/core_leases.h"
#include "platform/llama/service/protocol.h"
#include "support/installed_tree.h"
#include "support/run_kestrive.h"

extern char** environ;

namespace kestrive::testing {
namespace {

namespace fs = std::filesystem;
namespace service = platform::llama::service;
using nlohmann::json;
using namespace std::chrono_literals;

#define REQUIRE_STORIES() \
    if (!storiesModelIntact()) FAIL() << storiesModel() << " is missing or altered"

// The story model closes these records within a few hundred tokens. It never closes a segment
// record nor ends an answer, so those run to the 8192-token window (a minute or more of one core):
// the path they take through the service is the same, and the product tests run them in-process.
const std::map<std::string, std::string> kRequests = {
    {"arbitrate", R"({"task":"arbitrate","windows":[{"i":0,"line":"Xcode main.swift"},{"i":1,"line":"Safari docs"}]})"},
    {"name-window", R"({"task":"name-window","digest":{"apps":["Xcode"],"titles":["main.swift"]}})"},
    {"day-summary", R"({"task":"day-summary","tasks":[{"name":"Tests","category":"development","minutes":42}]})"},
};

// A tree with the service beside kestrive, and its model a file of its own: its identity is this
// tree's alone, so no other test's service can answer it. The product's own builds, so that kestrive
// and its service choose their kernels from the same CPU even where a test hides features from the
// test builds: each build of the kernels gives replies of its own.
struct ServedTree : InstalledTree {
    ServedTree() : InstalledTree({Builds::Product, Portable::Shipped, false, true}) { installModel(storiesModel()); }
    ~ServedTree() {
        stopPrograms();
        removeServiceFiles();
    }

    // The service kestrive meets when this process starts it: the tree's model and build, at this
    // process's priority.
    service::ServiceIdentity identity() const {
        return {*service::identityOf(modelPath()), *service::identityOf(root() / "libexec" / "kestrive" / "kestrive-service"),
                ::getpriority(PRIO_PROCESS, 0), ::sched_getscheduler(0)};
    }
    fs::path place() const { return platform::llama::leasePlace(); }
    fs::path socketPath() const { return place() / service::socketName(identity()); }

    void removeServiceFiles() const {
        if (service::identityOf(modelPath())) {
            const auto id = identity();
            std::error_code ignored;
            for (const auto& name : {service::socketName(id), service::lockName(id), service::startName(id)})
                fs::remove(place() / name, ignored);
        }
    }

    std::vector<pid_t> services() const { return programsRunning(); }

    // The service started directly, as kestrive starts it, but ending when idle for `idleMs`.
    pid_t startService(const char* idleMs) const {
        const auto program = root() / "libexec" / "kestrive" / "kestrive-service";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(idleMs), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        return pid;
    }

    // The service's own account of itself: nothing when none answers.
    std::optional<json> status() const {
        const int socket = connectTo(socketPath());
        if (socket < 0) return std::nullopt;
        const auto deadline = service::Clock::now() + 5s;
        std::optional<json> answer;
        if (service::writeFrame(socket, service::Frame::hello, json{{"service", identity().text()}, {"ask", "status"}}.dump(),
                                deadline))
            if (const auto ready = service::readFrame(socket, deadline); ready && ready->type == service::Frame::ready)
                answer = json::parse(ready->payload);
        ::close(socket);
        return answer;
    }

    static int connectTo(const fs::path& path) {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            return -1;
        }
        return socket;
    }

    std::uint64_t served() const {
        const auto now = status();
        return now ? (*now)["served"].get<std::uint64_t>() : 0;
    }
};

// Each task's reply from kestrive alone, with no service beside it: what every other way must give.
const std::map<std::string, json>& inProcessReplies() {
    static const auto replies = [] {
        std::map<std::string, json> replies;
        const InstalledTree alone({Builds::Product, Portable::Shipped});
        alone.installModel(storiesModel());
        for (const auto& [task, request] : kRequests) replies[task] = alone.reply(request);
        return replies;
    }();
    return replies;
}

// A client's hello, the model passed as kestrive passes it: whether the service said it is ready.
bool sayHello(const ServedTree& tree, int socket, const char* ask = "generate") {
    const int model = ::open(tree.modelPath().c_str(), O_RDONLY | O_CLOEXEC);
    const bool sent = service::writeFrame(socket, service::Frame::hello, json{{"service", tree.identity().text()}, {"ask", ask}}.dump(),
                                          service::Clock::now() + 2s, model);
    ::close(model);
    const auto answer = sent ? service::readFrame(socket, service::Clock::now() + 2s) : std::nullopt;
    return answer && answer->type == service::Frame::ready;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds most = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

TEST(Service, EveryTaskGetsTheSameBytesInProcessFromAServiceItStartsAndFromAWarmOne) {
    REQUIRE_STORIES();
    for (const auto& [task, request] : kRequests) {
        SCOPED_TRACE(task);
        const ServedTree tree;
        const auto& expected = inProcessReplies().at(task);
        EXPECT_EQ(tree.reply(request), expected) << "served by a service it started";
        ASSERT_EQ(tree.services().size(), 1u) << "the first request leaves one service running";
        EXPECT_EQ(tree.served(), 1u);
        EXPECT_EQ(tree.reply(request), expected) << "served warm";
        EXPECT_EQ(tree.served(), 2u);
        EXPECT_GT(tree.status().value()["warmOpenings"].get<int>(), 0) << "the task's opening is kept";
    }
}

// A host's one knob is the affinity it starts kestrive with: each reply decodes on the CPUs its own
// kestrive was given, whichever kestrive started the service.
TEST(Service, EachReplyDecodesOnTheCpusItsOwnKestriveWasGiven) {
    REQUIRE_STORIES();
    const auto cpus = platform::llama::allowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "not on this machine: needs two CPUs";
    const ServedTree tree;
    const auto& expected = inProcessReplies().at("arbitrate");
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int served = 0;
    for (const int cpu : {cpus.front(), cpus.back(), cpus.front()}) {
        SCOPED_TRACE(cpu);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // this thread's, which kestrive inherits
        const auto reply = tree.reply(kRequests.at("arbitrate"));
        ::sched_setaffinity(0, sizeof all, &all);
        EXPECT_EQ(reply, expected);
        EXPECT_EQ(tree.served(), static_cast<std::uint64_t>(++served));
        EXPECT_EQ(tree.status().value()["cpus"], json::array({cpu}));
    }
}

// Whatever keeps the service from giving a reply, the request gets the one it gets in-process.
TEST(Service, EveryFailureOfTheServiceEndsInTheInProcessReply) {
    REQUIRE_STORIES();
    const auto& request = kRequests.at("day-summary");
    const auto& expected = inProcessReplies().at("day-summary");
    const struct {
        const char* what;
        std::function<void(const ServedTree&)> spoil;
    } cases[] = {
        {"no service program installed",
         [](const ServedTree& tree) {
             fs::remove(tree.root() / "libexec" / "kestrive" / "kestrive-service");
         }},
        {"a service that cannot start",
         [](const ServedTree& tree) {
             const auto program = tree.root() / "libexec" / "kestrive" / "kestrive-service";
             fs::remove(program);
             std::ofstream(program) << "#!/bin/sh\nexit 1\n";
             fs::permissions(program, fs::perms::owner_all);
         }},
        {"a service stopped with SIGSTOP",
         [&](const ServedTree& tree) {
             ASSERT_EQ(tree.reply(request), expected);
             for (const pid_t pid : tree.services()) ::kill(pid, SIGSTOP);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ServedTree tree;
        c.spoil(tree);
        EXPECT_EQ(tree.reply(request), expected);
    }
}

// A service killed while it generates: its client finds out at once and generates itself.
TEST(Service, AServiceKilledMidReplySendsItsClientToGenerateItself) {
    REQUIRE_STORIES();
    const ServedTree tree;
    const auto& request = kRequests.at("day-summary");
    ASSERT_EQ(tree.reply(request), inProcessReplies().at("day-summary"));
    ASSERT_EQ(tree.services().size(), 1u);
    const pid_t served = tree.services().front();
    bool killedMidReply = false;
    std::thread killer([&] {
        // A service busy with a reply says so, or turns a status question away.
        killedMidReply = waitUntil(
            [&] {
                const auto now = tree.status();
                return !now || (*now)["replying"].get<std::size_t>() > 0;
            },
            20s);
        ::kill(served, SIGKILL);
    });
    EXPECT_EQ(tree.reply(request), inProcessReplies().at("day-summary"));
    killer.join();
    EXPECT_TRUE(killedMidReply) << "the kill came after the reply, and showed nothing";
}

// Something at the service's socket that is not the service, or a service that breaks off: the
// request is generated in-process.
TEST(Service, ANonsenseAnswerOnTheSocketEndsInTheInProcessReply) {
    REQUIRE_STORIES();
    const auto& request = kRequests.at("name-window");
    const struct {
        const char* what;
        std::vector<std::pair<char, std::string>> frames;  // written after the hello is read
    } cases[] = {
        {"garbage bytes", {{'Z', "not a frame at all"}}},
        {"ready, then a result that is no JSON", {{'Y', R"({"longestFittingPromptBytes":100000})"}, {'R', "[[["}}},
        {"ready, then a result with bytes that are no hex",
         {{'Y', R"({"longestFittingPromptBytes":100000})"}, {'R', R"({"bytes":"zz","reachedTokenCap":false})"}}},
        {"ready, then nothing but the end", {{'Y', R"({"longestFittingPromptBytes":100000})"}}},
        {"ready with no prompt bound", {{'Y', R"({})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ServedTree tree;
        // The impostor stands in for a service program, which is there as far as kestrive can tell.
        const auto program = tree.root() / "libexec" / "kestrive" / "kestrive-service";
        fs::remove(program);
        std::ofstream(program) << "#!/bin/sh\nexit 1\n";
        fs::permissions(program, fs::perms::owner_all);
        // It holds the service's lock, as a service does, or the next kestrive to start one takes
        // its socket away as a dead service's.
        const int folder = ::open(tree.place().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int lock = service::lockFile(folder, service::lockName(tree.identity()));
        ASSERT_GE(lock, 0);
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, tree.socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listening, 4), 0);
        std::thread impostor([&] {
            const int client = ::accept(listening, nullptr, nullptr);
            if (client < 0) return;
            service::readFrame(client, service::Clock::now() + 5s);
            for (const auto& [type, payload] : c.frames) {
                service::writeFrame(client, static_cast<service::Frame>(type), payload, service::Clock::now() + 5s);
                if (type == 'Y') service::readFrame(client, service::Clock::now() + 5s);
            }
            ::close(client);
        });
        EXPECT_EQ(tree.reply(request), inProcessReplies().at("name-window"));
        impostor.join();
        ::close(listening);
        ::close(lock);
        ::close(folder);
    }
}

struct Started {
    pid_t pid;
    int input, output;
};

Started spawnKestrive(const fs::path& program, const std::string& request) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(in[1]);
    return {pid, -1, out[0]};
}

std::string finish(const Started& started) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(started.output, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(started.output);
    ::waitpid(started.pid, nullptr, 0);
    return text;
}

TEST(Service, EightRequestsAtOnceStartOneServiceAndEachGetsItsReply) {
    REQUIRE_STORIES();
    const ServedTree tree;
    std::vector<Started> started;
    std::vector<std::string> tasks;
    for (int i = 0; i < 8; ++i) {
        auto it = kRequests.begin();
        std::advance(it, i % kRequests.size());
        tasks.push_back(it->first);
        started.push_back(spawnKestrive(tree.executable(), it->second));
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
        const auto line = finish(started[i]);
        ASSERT_FALSE(line.empty()) << tasks[i];
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        EXPECT_EQ(json::parse(line), inProcessReplies().at(tasks[i])) << tasks[i];
    }
    EXPECT_EQ(tree.services().size(), 1u) << "one service, however many requests asked for one";
}

// `count` requests started at once, the tasks in turn: each gets the reply it gets alone.
void expectEachRepliesAsAlone(const ServedTree& tree, int count) {
    std::vector<Started> started;
    std::vector<std::string> tasks;
    for (int i = 0; i < count; ++i) {
        auto it = kRequests.begin();
        std::advance(it, i % kRequests.size());
        tasks.push_back(it->first);
        started.push_back(spawnKestrive(tree.executable(), it->second));
    }
    for (std::size_t i = 0; i < started.size(); ++i)
        EXPECT_EQ(json::parse(finish(started[i])), inProcessReplies().at(tasks[i])) << tasks[i];
}

// Requests that find the service generating short replies join them instead of loading the model
// themselves: every one of them is served by it, to the bytes it gets alone.
TEST(Service, RequestsAtOnceBesideAWarmServiceAreAllServedTogether) {
    REQUIRE_STORIES();
    const ServedTree tree;
    ASSERT_EQ(tree.reply(kRequests.at("name-window")), inProcessReplies().at("name-window")) << "up, and a reply timed";
    for (int round = 1; round <= 3; ++round) {
        expectEachRepliesAsAlone(tree, 6);
        EXPECT_EQ(tree.served(), 1u + 6u * round) << "every request of round " << round << " served by the service";
    }
}

// A kestrive killed while its reply is generated beside others leaves the batch: the others get
// their replies, and a request after them gets its own, in the stream it left.
TEST(Service, AClientKilledMidBatchCostsTheOthersNothing) {
    REQUIRE_STORIES();
    const ServedTree tree;
    const auto& request = kRequests.at("day-summary");
    ASSERT_EQ(tree.reply(request), inProcessReplies().at("day-summary")) << "up, and its opening warm";
    std::vector<Started> started;
    for (int i = 0; i < 4; ++i) started.push_back(spawnKestrive(tree.executable(), request));
    // Killed once the service says it is generating all four, so mid-reply.
    EXPECT_TRUE(waitUntil([&] {
        const auto now = tree.status();
        return now && (*now)["replying"].get<std::size_t>() == 4;
    }, 20s));
    ::kill(started[1].pid, SIGKILL);
    finish(started[1]);
    for (const std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(json::parse(finish(started[i])), inProcessReplies().at("day-summary"));
    EXPECT_EQ(tree.reply(request), inProcessReplies().at("day-summary"));
    EXPECT_EQ(tree.served(), 5u) << "the killed one's reply was not sent, and nothing else was lost";
}

TEST(Service, EndsWhenIdleAndWhenItsModelFileChanges) {
    REQUIRE_STORIES();
    {
        SCOPED_TRACE("idle");
        const ServedTree tree;
        const pid_t pid = tree.startService("400");
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitUntil([&] { return tree.status().has_value(); })) << "it comes up";
        int status = -1;
        EXPECT_TRUE(waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "and goes when idle";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(fs::exists(tree.socketPath())) << "taking its socket with it";
    }
    {
        SCOPED_TRACE("a new model file");
        const ServedTree tree;
        const auto& request = kRequests.at("name-window");
        ASSERT_EQ(tree.reply(request), inProcessReplies().at("name-window"));
        ASSERT_EQ(tree.services().size(), 1u);
        const pid_t old = tree.services().front();
        const auto oldSocket = tree.socketPath();
        // Touched: another file as far as the service can tell.
        fs::last_write_time(tree.modelPath(), fs::last_write_time(tree.modelPath()) + 1s);
        EXPECT_TRUE(waitUntil([&] { return ::kill(old, 0) != 0; })) << "the old service ends";
        EXPECT_FALSE(fs::exists(oldSocket));
        EXPECT_EQ(tree.reply(request), inProcessReplies().at("name-window"));
        EXPECT_EQ(tree.served(), 1u) << "a new service for the new file served it";
    }
}

// A client of the same user that misbehaves costs only its own connection; another user cannot
// even reach the socket. Each time the next request is answered, and the service lives on.
TEST(Service, ClientsThatMisbehaveCostOnlyTheirOwnConnection) {
    REQUIRE_STORIES();
    const ServedTree tree;
    const auto& request = kRequests.at("name-window");
    const auto& expected = inProcessReplies().at("name-window");
    ASSERT_EQ(tree.reply(request), expected);
    const pid_t running = tree.services().front();
    const auto hello = [&](int socket) { ASSERT_TRUE(sayHello(tree, socket)); };
    const struct {
        const char* what;
        std::function<void(int socket)> misbehave;
    } cases[] = {
        {"sends nothing and goes", [](int) {}},
        {"sends garbage", [](int socket) { ASSERT_GT(::send(socket, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 0); }},
        {"cuts a frame short", [](int socket) { ASSERT_GT(::send(socket, "H\x40\x00\x00\x00{\"mo", 10, MSG_NOSIGNAL), 0); }},
        {"says 100 MB follow", [](int socket) { ASSERT_GT(::send(socket, "H\x00\x00\x40\x06", 5, MSG_NOSIGNAL), 0); }},
        {"sends 100 MB", [&](int socket) {
             hello(socket);
             std::string header = "Q\x00\x00\x40\x06";
             ::send(socket, header.data(), header.size(), MSG_NOSIGNAL);
             const std::string chunk(1 << 20, 'x');
             for (int i = 0; i < 100; ++i)
                 if (::send(socket, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
         }},
        {"asks for a reply to a request that is no request", [&](int socket) {
             hello(socket);
             service::writeFrame(socket, service::Frame::request, R"({"prompt":7})", service::Clock::now() + 2s);
             service::readFrame(socket, service::Clock::now() + 5s);
         }},
        {"goes away in the middle of its reply", [&](int socket) {
             hello(socket);
             service::writeFrame(socket, service::Frame::request,
                                 json{{"instructions", "Say something."}, {"prompt", "Once upon a time"}, {"schema", nullptr},
                                      {"includeSchemaInPrompt", false}, {"options", {{"maximumResponseTokens", 4000}}}}
                                     .dump(),
                                 service::Clock::now() + 2s);
             service::readFrame(socket, service::Clock::now() + 5s);  // one model step
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int socket = ServedTree::connectTo(tree.socketPath());
        ASSERT_GE(socket, 0);
        c.misbehave(socket);
        ::close(socket);
        EXPECT_EQ(tree.reply(request), expected);
        EXPECT_EQ(::kill(running, 0), 0) << "the service lives on";
    }
    {
        SCOPED_TRACE("another user");
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(ServedTree::connectTo(tree.socketPath()) < 0 ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        if (::geteuid() == 0) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the socket is out of reach";
        const auto before = tree.served();
        EXPECT_EQ(tree.reply(request), expected);
        EXPECT_EQ(tree.served(), before + 1) << "and the user's own request is served by the service";
    }
}

// The request's line, or nothing when it has not come within `most` (the kestrive is killed then).
std::optional<std::string> finishWithin(const Started& started, std::chrono::seconds most) {
    pollfd output{started.output, POLLIN, 0};
    if (::poll(&output, 1, static_cast<int>(std::chrono::milliseconds(most).count())) <= 0) {
        ::kill(started.pid, SIGKILL);
        finish(started);
        return std::nullopt;
    }
    return finish(started);
}

// Raw connections to the service's socket until its queue of connections is full.
std::vector<int> fillConnectionQueue(const fs::path& socket) {
    std::vector<int> held;
    for (int i = 0; i < 20000; ++i) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (client < 0) break;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (errno == EAGAIN) return held;  // full
            break;
        }
        held.push_back(client);
    }
    for (const int client : held) ::close(client);
    return {};
}

void closeAll(std::vector<int>& sockets) {
    for (const int socket : sockets) ::close(socket);
    sockets.clear();
}

// A service stopped with its queue of connections full, or kept busy by connections that never
// speak: a request goes in-process at once in the first case, and is served beside the silent ones
// in the second.
TEST(Service, ConnectionsThatNeverSpeakOrAStoppedServiceHoldNoRequest) {
    REQUIRE_STORIES();
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        ASSERT_GE(files.rlim_cur, 5000u) << "too few descriptors to fill a connection queue of 4096";
    }
    const auto& request = kRequests.at("arbitrate");
    const auto& expected = inProcessReplies().at("arbitrate");
    {
        SCOPED_TRACE("stopped, its queue full");
        const ServedTree tree;
        ASSERT_EQ(tree.reply(request), expected);
        const pid_t running = tree.services().front();
        ::kill(running, SIGSTOP);
        auto held = fillConnectionQueue(tree.socketPath());
        ASSERT_FALSE(held.empty()) << "the queue never filled";
        const auto line = finishWithin(spawnKestrive(tree.executable(), request), 60s);
        ASSERT_TRUE(line.has_value()) << "the request waited on a stopped service";
        EXPECT_EQ(json::parse(*line), expected);
        closeAll(held);
        ::kill(running, SIGCONT);
    }
    {
        SCOPED_TRACE("70 connections that never speak");
        const ServedTree tree;
        ASSERT_EQ(tree.reply(request), expected);
        std::vector<int> silent;
        for (int i = 0; i < 70; ++i) silent.push_back(ServedTree::connectTo(tree.socketPath()));
        const auto line = finishWithin(spawnKestrive(tree.executable(), request), 60s);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(json::parse(*line), expected);
        closeAll(silent);
        EXPECT_EQ(tree.served(), 2u) << "served by the service, not in-process after waiting on it";
    }
}

// The service answers only a client that could read the model itself: the hello carries the model
// file as the client opened it, and anything else is turned away.
TEST(Service, AHelloIsAnsweredOnlyWithTheModelOpenForReading) {
    REQUIRE_STORIES();
    const ServedTree tree;
    ASSERT_EQ(tree.reply(kRequests.at("name-window")), inProcessReplies().at("name-window"));
    const auto other = tree.root() / "other.gguf";
    fs::copy_file(storiesModel(), other);
    const struct {
        const char* what;
        std::function<int()> open;
        bool ready;
    } cases[] = {
        {"no descriptor", [] { return -1; }, false},
        {"a copy of the model", [&] { return ::open(other.c_str(), O_RDONLY | O_CLOEXEC); }, false},
        {"the model, open only for writing", [&] { return ::open(tree.modelPath().c_str(), O_WRONLY | O_CLOEXEC); }, false},
        {"the model's path only (O_PATH)", [&] { return ::open(tree.modelPath().c_str(), O_PATH | O_CLOEXEC); }, false},
        {"the model, open for reading", [&] { return ::open(tree.modelPath().c_str(), O_RDONLY | O_CLOEXEC); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int socket = ServedTree::connectTo(tree.socketPath());
        ASSERT_GE(socket, 0);
        const int model = c.open();
        ASSERT_TRUE(service::writeFrame(socket, service::Frame::hello,
                                        json{{"service", tree.identity().text()}, {"ask", "generate"}}.dump(),
                                        service::Clock::now() + 2s, model));
        if (model >= 0) ::close(model);
        const auto answer = service::readFrame(socket, service::Clock::now() + 5s);
        EXPECT_EQ(answer && answer->type == service::Frame::ready, c.ready);
        ::close(socket);
    }
}

// Where the service's lock files cannot be made, no service can start: the request goes in-process
// at once, not after the whole wait for a start.
TEST(Service, NoLockFileMeansInProcessAtOnce) {
    REQUIRE_STORIES();
    for (const bool startLock : {false, true}) {
        SCOPED_TRACE(startLock ? "the start lock's name is a folder" : "the service lock's name is a folder");
        const ServedTree tree;
        const auto taken = tree.place() / (startLock ? service::startName(tree.identity()) : service::lockName(tree.identity()));
        fs::create_directory(taken);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(tree.reply(kRequests.at("arbitrate")), inProcessReplies().at("arbitrate"));
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << "kestrive waited out the start (20 s)";
        EXPECT_TRUE(tree.services().empty());
        fs::remove(taken);
    }
}

int niceOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {}
    return std::stoi(field);  // the 19th field
}

// A service serves at the priority of the kestrive that started it, so a kestrive at another one
// gets a service of its own; and a tree rebuilt gets a service of the new build.
TEST(Service, ReplyAtItsClientsPriorityAndFromItsClientsBuild) {
    REQUIRE_STORIES();
    const auto& request = kRequests.at("name-window");
    const auto& expected = inProcessReplies().at("name-window");
    {
        SCOPED_TRACE("nice 7, then nice 0");
        const ServedTree tree;
        json niceReply;
        std::thread niceHost([&] {
            ::setpriority(PRIO_PROCESS, 0, 7);  // this thread's, which the kestrive it starts inherits
            niceReply = tree.reply(request);
        });
        niceHost.join();
        EXPECT_EQ(niceReply, expected);
        EXPECT_EQ(tree.reply(request), expected);
        const auto services = tree.services();
        ASSERT_EQ(services.size(), 2u) << "one service for each priority";
        std::vector<int> nices = {niceOf(services[0]), niceOf(services[1])};
        std::sort(nices.begin(), nices.end());
        EXPECT_EQ(nices, (std::vector<int>{::getpriority(PRIO_PROCESS, 0), 7}));
        EXPECT_EQ(tree.served(), 1u) << "the service at this priority served only this one";
    }
    {
        SCOPED_TRACE("a new build");
        const ServedTree tree;
        ASSERT_EQ(tree.reply(request), expected);
        const pid_t old = tree.services().front();
        const auto program = tree.root() / "libexec" / "kestrive" / "kestrive-service";
        fs::last_write_time(program, fs::last_write_time(program) + 1s);
        EXPECT_EQ(tree.reply(request), expected);
        EXPECT_EQ(tree.served(), 1u) << "a service of the new build served it";
        EXPECT_TRUE(waitUntil([&] { return ::kill(old, 0) != 0; })) << "and the old one ends";
    }
}

// A model file replaced or touched ends its service at once, not at its next look a second later:
// the next request starts a service for the new file, and the old one's ending beside it made that
// request's reply take half as long again. Three times in a row, each within 0.3 s.
TEST(Service, AChangedModelFileEndsItsServiceAtOnce) {
    REQUIRE_STORIES();
    const ServedTree tree;
    const auto& request = kRequests.at("name-window");
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        ASSERT_EQ(tree.reply(request), inProcessReplies().at("name-window"));
        ASSERT_EQ(tree.services().size(), 1u);
        const pid_t old = tree.services().front();
        fs::last_write_time(tree.modelPath(), fs::last_write_time(tree.modelPath()) + 1s);
        EXPECT_TRUE(waitUntil([&] { return ::kill(old, 0) != 0 || tree.services().empty(); }, 300ms));
        waitUntil([&] { return tree.services().empty(); });
    }
}

// A host that asks the service's state now and then does not keep the model loaded.
TEST(Service, StatusAsksDoNotKeepItAlive) {
    REQUIRE_STORIES();
    const ServedTree tree;
    const pid_t pid = tree.startService("1500");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return tree.status().has_value(); })) << "it comes up";
    int status = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            tree.status();
            std::this_thread::sleep_for(200ms);
            return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        20s))
        << "asked every 200 ms, it still ends when idle";
    if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
}

// Each model file a service served leaves no files behind once its service has gone: a day of
// model changes leaves those of the last ones only.
TEST(Service, TheFilesOfEndedServicesAreTakenAway) {
    REQUIRE_STORIES();
    const ServedTree tree;
    const auto& request = kRequests.at("arbitrate");
    std::vector<service::ServiceIdentity> served;
    for (int change = 0; change < 6; ++change) {
        if (change > 0) fs::last_write_time(tree.modelPath(), fs::last_write_time(tree.modelPath()) + 1s);
        served.push_back(tree.identity());
        ASSERT_EQ(tree.reply(request), inProcessReplies().at("arbitrate"));
    }
    EXPECT_TRUE(waitUntil([&] { return tree.services().size() == 1; })) << "the services of the old files end";
    int left = 0;
    for (const auto& identity : served)
        for (const auto& name : {service::socketName(identity), service::lockName(identity), service::startName(identity)})
            left += fs::exists(tree.place() / name);
    EXPECT_LE(left, 3) << "the files of the one running, at most";
}

// Requests beyond what can be generated together wait their turn in the service, in order, rather
// than each loading the model and sharing the cores: every one of them is served by it.
TEST(Service, RequestsBeyondABatchWaitTheirTurnInTheService) {
    REQUIRE_STORIES();
    const ServedTree tree;
    ASSERT_EQ(tree.reply(kRequests.at("name-window")), inProcessReplies().at("name-window"));
    expectEachRepliesAsAlone(tree, 30);
    EXPECT_EQ(tree.served(), 31u) << "all 30 served by the service";
}

}  // namespace
}  // namespace kestrive::testing
