/*
 * Runs a program in a forked child under the conditions an Invocation asks for, and gathers its
 * output, exit status or signal, and transcript into a Run. The child sets up its signals,
 * streams, limits and environment before exec, while the parent feeds and drains the pipes in one
 * poll loop. A signal is sent either from that loop, when a condition holds, or at an exact system
 * call under ptrace, before the loop starts. The /proc and transcript readers further down can
 * tell a condition when the child has reached the wanted state.
 */
#include "support/run_kestrive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace kestrive::testing {

namespace fs = std::filesystem;

namespace {

fs::path freshFolder() {
    // Seeded once per process; the process id in the name helps keep test programs that run side
    // by side apart.
    static std::mt19937_64 random{std::random_device{}()};
    auto folder = fs::temp_directory_path() / ("kestrive-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(folder);
    return folder;
}

// A file that cannot be opened reads as empty, which the callers' non-throwing JSON parse then
// turns into a discarded value.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Runs the traced child from its exec stop to the system call where `invocation.signalWhen` holds,
// sends the signal there and lets the child go. The child's wait status when it ended instead.
std::optional<int> signalAtSystemCall(pid_t child, const Invocation& invocation, const fs::path& transcript) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    // The first stop is the trap of a successful exec. If the child ended before it, as with exit
    // 127 when exec fails, its status is already collected and must be handed back.
    if (!WIFSTOPPED(status)) return status;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    int passOn = 0;
    for (;;) {
        // Resumes up to the next entry to or exit from a system call, delivering the signal in
        // passOn if there is one. It is cleared right after, so that the child gets each of its
        // signals once.
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, passOn) != 0) return std::nullopt;
        passOn = 0;
        if (::waitpid(child, &status, 0) != child) return std::nullopt;
        if (!WIFSTOPPED(status)) return status;
        const int stop = WSTOPSIG(status);
        // TRACESYSGOOD sets bit 0x80 on system call stops: SIGTRAP is 5, so these show as 0x85,
        // while an exec shows as plain 5. Entry and exit look alike here, hence the further
        // question below, which lets the condition see each call once, on entry.
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info call{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) > 0 && call.op == PTRACE_SYSCALL_INFO_ENTRY &&
                invocation.signalWhen(child, transcript)) {
                // Queued while the child is traced and stopped, the signal is taken only once it is
                // let go, as any signal that comes during that system call.
                ::kill(child, *invocation.signal);
                ::ptrace(PTRACE_DETACH, child, nullptr, 0);
                // No status means the child has not been waited for yet, so the caller still has
                // to do it.
                return std::nullopt;
            }
        } else if (stop != SIGTRAP) {
            passOn = stop;  // a signal of the child's own goes on to it; a trap is the tracing's (an exec)
        }
    }
}

}  // namespace

nlohmann::json Run::reply() const {
    EXPECT_EQ(exitStatus, 0) << "signal " << signal;
    EXPECT_EQ(stderrText, "");
    EXPECT_FALSE(stdoutText.empty());
    // The first newline must also be the last character: "{}\n" has size 3 and its newline at 2.
    // On empty output both sides are npos and this check passes, which is why emptiness is checked
    // by itself.
    EXPECT_EQ(stdoutText.find('\n'), stdoutText.size() - 1) << "not exactly one line: " << stdoutText;
    // Parsing without exceptions gives a discarded value on bad JSON, so the next check reports
    // the text instead of the test being thrown out of.
    auto decoded = nlohmann::json::parse(stdoutText, nullptr, false);
    EXPECT_TRUE(decoded.is_object()) << stdoutText;
    return decoded;
}

Run run(const Invocation& invocation) {
    const auto folder = freshFolder();
    const auto transcriptPath = folder / "transcript.json";
    std::string scriptPath;
    if (invocation.script) {
        scriptPath = (folder / "script.json").string();
        std::ofstream(scriptPath) << invocation.script->dump();
    }

    std::array<int, 2> in{}, out{}, err{};
    if (::pipe(in.data()) || ::pipe(out.data()) || ::pipe(err.data())) throw std::runtime_error("pipe");
    // Shrinks the pipe to one page, so that a long reply can fill it and the child's non-blocking
    // writes meet a full pipe.
    if (invocation.stdoutNonBlocking) ::fcntl(out[0], F_SETPIPE_SZ, 4096);
    const pid_t child = ::fork();
    if (child == 0) {
        // Ignored signals, the blocked mask and pending signals all survive exec, so the program
        // starts with them as set here.
        for (const int signal : invocation.ignoredSignals) ::signal(signal, SIG_IGN);
        sigset_t pending;
        sigemptyset(&pending);
        for (const int signal : invocation.pendingSignals) sigaddset(&pending, signal);
        ::sigprocmask(SIG_BLOCK, &pending, nullptr);
        // Must follow the block: a blocked signal stays pending for the program, while an
        // unblocked one would act on this child at once.
        for (const int signal : invocation.pendingSignals) ::raise(signal);
        if (invocation.stdinPath) {
            const int fd = ::open(invocation.stdinPath->c_str(), O_RDONLY);
            ::dup2(fd, 0);
            ::close(fd);
        } else {
            ::dup2(in[0], 0);
            // The flag belongs to the open file description, and each end of a pipe has its own,
            // so the parent's writing end stays blocking.
            if (invocation.stdinNonBlocking) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
        }
        if (invocation.stdoutPath) {
            const int fd = ::open(invocation.stdoutPath->c_str(),
                                  O_WRONLY | O_CREAT | (invocation.stdoutAppends ? O_APPEND : O_TRUNC), 0600);
            ::dup2(fd, 1);
            ::close(fd);
        } else {
            ::dup2(out[1], 1);
            if (invocation.stdoutNonBlocking) ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
        }
        ::dup2(err[1], 2);
        const auto limit = [](int resource, const std::optional<unsigned long>& bytes) {
            if (!bytes) return;
            // Soft and hard limit are the same, so an unprivileged program cannot raise its own
            // limit again.
            const rlimit value{*bytes, *bytes};
            ::setrlimit(resource, &value);
        };
        limit(RLIMIT_AS, invocation.addressSpaceBytes);
        limit(RLIMIT_DATA, invocation.dataBytes);
        limit(RLIMIT_STACK, invocation.stackBytes);
        limit(RLIMIT_FSIZE, invocation.fileSizeBytes);
        limit(RLIMIT_NPROC, invocation.processCount);
        // Comes after the streams and limits, which are set up with the test's own rights. Exit
        // status 126 tells this failure from a failed exec, which gives 127.
        if (invocation.user && ::setuid(*invocation.user) != 0) ::_exit(126);
        // The child's copy of in[1] has to go, or its own stdin would never reach end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        if (!scriptPath.empty()) ::setenv("KESTRIVE_SCRIPT", scriptPath.c_str(), 1);
        else ::unsetenv("KESTRIVE_SCRIPT");
        ::setenv("KESTRIVE_TRANSCRIPT", transcriptPath.c_str(), 1);
        // Left until just before exec, so that the exec trap is the first stop the parent waits
        // for.
        if (invocation.signalAtSystemCall) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl(invocation.executable.c_str(), invocation.executable.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    bool signalPending = invocation.signal.has_value();
    std::optional<int> endedTraced;
    if (invocation.signalAtSystemCall) {
        // Into the pipe's buffer whole, before the child may read any of it.
        for (std::string_view input = invocation.input; !input.empty();) {
            // Nobody reads yet, as the child is held at its exec, so the input has to fit in the
            // pipe's buffer or this write blocks for good.
            const auto written = ::write(in[1], input.data(), input.size());
            if (written <= 0) break;
            input.remove_prefix(static_cast<std::size_t>(written));
        }
        ::close(in[1]);
        // From here on -1 marks the writing end as closed, and each later use checks for it.
        in[1] = -1;
        endedTraced = signalAtSystemCall(child, invocation, transcriptPath);
        // The tracing has sent the signal or the child is gone, so the loop below must not send
        // another.
        signalPending = false;
    }

    // Feed and drain together so a large request cannot deadlock on full pipes.
    Run result;
    std::string_view pending = invocation.signalAtSystemCall ? std::string_view() : std::string_view(invocation.input);
    // With nothing to write, stdin is closed now so that the child sees end of file, unless it is
    // to stay open until the signal or the delay has passed. closeStdinEarly closes it even with
    // input unsent.
    if (in[1] >= 0 && (invocation.closeStdinEarly || (pending.empty() && !(invocation.holdStdinOpen && signalPending) &&
                                                      invocation.inputDelay.count() == 0))) {
        ::close(in[1]);
        in[1] = -1;
    }
    bool outOpen = true, errOpen = true;
    if (invocation.closeStdoutEarly) {
        ::close(out[0]);
        outOpen = false;
    }
    // A child that never gets to the point asked for is signalled all the same, and fails its test.
    const auto signalDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto inputFrom = std::chrono::steady_clock::now() + invocation.inputDelay;
    bool inputDue = invocation.inputDelay.count() == 0;
    char buffer[1 << 16];
    // Ends when both outputs reach end of file, not when the child exits: a process it leaves
    // behind with either stream open keeps this loop waiting.
    while (outOpen || errOpen) {
        if (!inputDue && std::chrono::steady_clock::now() >= inputFrom) {
            inputDue = true;
            // The write branch below never runs for empty input, so the delayed end of file has to
            // be given here.
            if (in[1] >= 0 && pending.empty()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
        // Built afresh each round, as streams close along the way. The wait is cut to 5 ms while a
        // signal or delayed input is due, since neither would wake poll; otherwise it lasts until
        // a stream is ready.
        std::vector<pollfd> fds;
        // An idle stdin that is only held open is left out, because it would be writable at once
        // each time and turn the loop into a busy one.
        if (in[1] >= 0 && !pending.empty() && inputDue) fds.push_back({in[1], POLLOUT, 0});
        if (outOpen) fds.push_back({out[0], POLLIN, 0});
        if (errOpen) fds.push_back({err[0], POLLIN, 0});
        ::poll(fds.data(), fds.size(), signalPending || !inputDue ? 5 : -1);
        if (signalPending && (!invocation.signalWhen || invocation.signalWhen(child, transcriptPath) ||
                              std::chrono::steady_clock::now() > signalDeadline)) {
            ::kill(child, *invocation.signal);
            signalPending = false;
            if (in[1] >= 0) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
        for (const auto& fd : fds) {
            if (!fd.revents) continue;
            if (fd.fd == in[1]) {
                const auto written = ::write(in[1], pending.data(), std::min<std::size_t>(pending.size(), 1 << 16));
                if (written > 0) pending.remove_prefix(static_cast<std::size_t>(written));
                // A negative result means the child no longer reads; SIGPIPE is ignored above, so
                // the write fails instead of killing the test. The unsent rest is dropped.
                if (written < 0 || (pending.empty() && !(invocation.holdStdinOpen && signalPending))) {
                    ::close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            // One read may bring only part of the output, so pieces are appended round by round.
            // Zero or an error counts as the end of that stream.
            const auto count = ::read(fd.fd, buffer, sizeof buffer);
            auto& text = fd.fd == out[0] ? result.stdoutText : result.stderrText;
            if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
            else (fd.fd == out[0] ? outOpen : errOpen) = false;
        }
    }
    if (in[1] >= 0) ::close(in[1]);
    if (!invocation.closeStdoutEarly) ::close(out[0]);
    ::close(err[0]);

    int status = endedTraced.value_or(0);
    // A child that ended under tracing has already been reaped, so waiting again would find
    // nothing and its saved status is used.
    if (!endedTraced) ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // A transcript is cut short where a test limits the size of the files the child writes.
    if (fs::exists(transcriptPath)) {
        auto transcript = nlohmann::ordered_json::parse(readFile(transcriptPath), nullptr, false);
        // A transcript that does not parse is left unset, just as if none had been written.
        if (!transcript.is_discarded()) result.transcript = std::move(transcript);
    }
    fs::remove_all(folder);
    return result;
}

// Run number n signals the program on entry to its n-th system call after exec, so the runs
// together cover each point of its start-up. The last run, in which the signal was already handled
// normally or the program ended first, is included in the result.
std::vector<Run> runSignalledAtEachStartUpCall(Invocation invocation, int signal) {
    std::vector<Run> runs;
    invocation.signal = signal;
    invocation.signalAtSystemCall = true;
    // A bound far past any start-up, for a program that never stops blocking the signal.
    for (int call = 1; call <= 2000; ++call) {
        int seen = 0;
        bool answersAsAnyOther = false;
        invocation.signalWhen = [&](pid_t child, const fs::path&) {
            // For call 3 the first two entries are counted and let pass and the third gets the
            // signal. If the program ends sooner, seen stays below call, which stops the outer
            // loop.
            if (++seen < call) return false;
            // Read while the child is stopped and before the signal is sent, so it shows how the
            // program stood at exactly that call.
            answersAsAnyOther = catchesSignal(child, signal) && !blocksSignal(child, signal);
            return true;
        };
        runs.push_back(run(invocation));
        if (answersAsAnyOther || seen < call) break;  // past start-up, or ended before that call
    }
    return runs;
}

namespace {

// Whether `signal` is in the mask /proc shows for the process under `field` ("SigCgt", "SigBlk").
bool inSignalMask(pid_t process, std::string_view field, int signal) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon check makes the whole field name match, not just its beginning.
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        const auto mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
        // The mask is hexadecimal with signal n at bit n - 1: SIGTERM is 15, so 0x4000 shifted
        // right by 14 gives 1.
        return (mask >> (signal - 1)) & 1;
    }
    // A process that is already gone has no status file and so counts as neither catching nor
    // blocking.
    return false;
}

}  // namespace

bool catchesSignal(pid_t process, int signal) { return inSignalMask(process, "SigCgt", signal); }

bool blocksSignal(pid_t process, int signal) { return inSignalMask(process, "SigBlk", signal); }

// Can be asked again and again while the child runs: a transcript that is missing or half written
// does not parse and simply gives false.
bool transcriptHoldsRequest(const fs::path& transcript) {
    const auto parsed = nlohmann::json::parse(readFile(transcript), nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("sessions")) return false;
    for (const auto& session : parsed["sessions"])
        if (!session["requests"].empty()) return true;
    return false;
}

double cpuSeconds(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name in parentheses may itself hold spaces or brackets, so the last ")" is the one to
    // look for. In "12 (a b) S 1" it is at 7, and two further on, at 9, is the state.
    const auto afterName = text.rfind(')');
    if (afterName == std::string::npos) return 0;
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    // Both times are in clock ticks: at 100 ticks a second, 120 user and 30 system ticks make 1.5
    // seconds.
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

fs::path scriptedExecutable() { return KESTRIVE_SCRIPTED_PATH; }

Run runScripted(const std::string& input, const std::optional<nlohmann::json>& script) {
    return run({scriptedExecutable(), input, script});
}

// The result refers into the given Run, which must outlive it. On failure it is a shared null
// value, so the test records the failure and carries on.
const nlohmann::ordered_json& onlyRequest(const Run& run) {
    static const nlohmann::ordered_json none;
    if (!run.transcript) {
        ADD_FAILURE() << "the platform was never touched";
        return none;
    }
    const auto& sessions = (*run.transcript)["sessions"];
    EXPECT_EQ(sessions.size(), 1u);
    // EXPECT_EQ does not stop the function, so the count is tested again before the first session
    // is indexed.
    if (sessions.size() != 1 || sessions[0]["requests"].size() != 1) {
        ADD_FAILURE() << "expected one session with one request: " << run.transcript->dump();
        return none;
    }
    return sessions[0]["requests"][0];
}

}  // namespace kestrive::testing
