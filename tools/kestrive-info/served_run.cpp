/*
 * Runs a request through the installed kestrive as a child process and works out from outside how
 * it was served. servedRun takes a service report before and after the run and compares the two,
 * since the reply line itself is not used to tell who produced it. replyOfKestrive does the
 * process work: two pipes, a spawn, the request written in full, the reply read to its end, the
 * child reaped. The result is a JSON object that printServedRun turns into text, so both output
 * forms of the tool share one verdict.
 */
#include "served_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/llama/model_file/model_file.h"
#include "service_report.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the same
// environment as this process.
extern char** environ;

namespace kestrive::info {
namespace {

using Json = nlohmann::ordered_json;

// kestrive's reply line to `request`, written on its standard input and closed, as a host does;
// nothing when it could not be run.
std::optional<std::string> replyOfKestrive(const std::string& program, const std::string& request) {
    // O_CLOEXEC keeps the parent's pipe ends out of the child. If kestrive inherited in[1], it
    // would hold its own input open and wait forever for the end of it. The copies that dup2 makes
    // on descriptors 0 and 1 do not carry the flag, so those stay open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child's diagnostics are dropped, so they do not mix with this tool's own output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = -1;
    // posix_spawn returns the error number directly, with 0 for success, and does not report
    // through errno.
    const bool spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (!spawned) {
        ::close(in[1]), ::close(out[0]);
        return std::nullopt;
    }
    // kestrive reads all of its input before it answers, so writing it whole first cannot block
    // on a reply; a kestrive that ends early leaves the write to fail, not to signal.
    const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    // A pipe may take part of the data: if a write of 100000 bytes accepts 65536, the next one
    // starts at offset 65536 with 34464 left. An interrupted write is repeated; another failure
    // ends the loop, and whatever reply there is still gets read.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t wrote = ::write(in[1], request.data() + sent, request.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
    }
    ::close(in[1]);
    std::string reply;
    char buffer[65536];
    // read returns 0 only when no process holds the write end of out any more. That is why the
    // parent closed its own copy right after the spawn; with it open, this loop would not end.
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    ::signal(SIGPIPE, oldPipe);
    // Reaps the child so that it does not stay behind as a zombie. The exit status is not passed
    // on: a kestrive that ran but wrote nothing gives an empty string, while nullopt means it was
    // not started.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return reply;
}

}  // namespace

Json servedRun(const std::string& request, const std::string& replyHere, long long promptTokens) {
    Json served = Json::object();
    const auto program = (platform::llama::installedTreeRoot() / "bin" / "kestrive").string();
    // The two reports have to enclose the run with nothing else between them, because the verdict
    // rests on what changed from one to the other.
    const auto before = serviceReport();
    const auto reply = replyOfKestrive(program, request);
    const auto after = serviceReport();
    if (!reply) {
        served["way"] = "not run";
        served["why"] = "the installed kestrive (" + program + ") could not be started";
        return served;
    }
    // Compares up to the first newline, so a line end present on one side only makes no
    // difference. Without a newline, find gives npos and the whole string is compared.
    served["sameReply"] = reply->substr(0, reply->find('\n')) == replyHere.substr(0, replyHere.find('\n'));
    // A busy report carries no pid or served count, so it cannot take part in the comparison and
    // counts as not running here. The branches below ask about busy separately.
    const bool wasRunning = before.value("running", false) && !before.value("busy", false);
    const bool runsNow = after.value("running", false) && !after.value("busy", false);
    const auto servedBy = [](const Json& report) { return report.value("served", 0ull); };
    const bool samePid = before.value("pid", 0) == after.value("pid", 0);
    // The same process with a count exactly one higher, say 7 before and 8 after, is taken as this
    // request. The pid has to match because a restarted service counts afresh.
    if (wasRunning && runsNow && samePid && servedBy(after) == servedBy(before) + 1) {
        const int warm = after.value("lastWarmTokens", 0);
        served["way"] = "warm";
        served["warmTokens"] = warm;
        served["why"] = "the service running (pid " + std::to_string(after.value("pid", 0)) + ") served it: " +
                        std::to_string(warm) + " of its " + std::to_string(promptTokens) +
                        " prompt tokens came from the task's warm opening";
    } else if (!wasRunning && !before.value("busy", false) && runsNow && servedBy(after) >= 1) {
        served["way"] = "cold";
        served["why"] = "no service ran: kestrive started one (pid " + std::to_string(after.value("pid", 0)) +
                        "), which loaded the model and served it";
    } else {
        // The reasons are tried from the most direct to the least: what the first report said,
        // then whether the service program can be executed, then whether a service is up now. The
        // last one is what remains when a service runs but its count did not show this request.
        served["way"] = "in-process";
        if (before.value("busy", false))
            served["why"] = "the service was busy with another reply, so kestrive generated it in its own process";
        else if (::access((platform::llama::installedTreeRoot() / "libexec" / "kestrive" / "kestrive-service").c_str(),
                          X_OK) != 0)
            served["why"] = "this tree has no service program (libexec/kestrive/kestrive-service), so kestrive "
                            "generated it in its own process";
        else if (!runsNow)
            served["why"] = "no service could be started or reached (the private folder /tmp/kestrive-<uid> unusable, "
                            "or the service not up in time), so kestrive generated it in its own process";
        else
            served["why"] = "the service did not serve it (busy by then, or it failed the request), so kestrive "
                            "generated it in its own process";
    }
    return served;
}

// sameReply is missing when kestrive could not be started, so the second line is left out then.
void printServedRun(const Json& served) {
    std::printf("served as kestrive  %s: %s\n", served.value("way", "").c_str(), served.value("why", "").c_str());
    if (served.contains("sameReply"))
        std::printf("                    %s\n", served["sameReply"].get<bool>()
                                                   ? "its reply line is the same bytes as this run's"
                                                   : "its reply line DIFFERS from this run's");
}

}  // namespace kestrive::info
