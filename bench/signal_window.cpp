// signal-window [--same-cpu] EXECUTABLE RUNS DELAY...: starts EXECUTABLE RUNS times for each DELAY
// (in ms after posix_spawn returned, "now" for no wait at all), sends it SIGTERM then, and counts the
// runs that ended without a reply line, and of those the ones a signal ended. Standard input stays
// open until the signal is sent, so a process that answers is still reading its request and its line
// is no-input.
//
// The wait is a spin on the first CPU of those it is given, the program started on the others. On
// the CPU it was started on, the spin would keep the program from running at all: woken there when
// the exec lets posix_spawn return, it preempts the program before its first instruction, and the
// signal comes before the program could do anything about it. How often that happens depends on the
// runs before (a program that takes longer to end after the signal loses more of the next ones), so
// it measures this tool rather than the program; --same-cpu keeps that way, for comparison.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Outcome {
    bool line = false;     // exactly one line, ended by its line feed
    bool noInput = false;  // ... and it is the no-input line
    int signal = 0;        // the signal that ended the process, if one did
    double spawnMs = 0;
};

// This process's CPU and the program's, when there are at least two to split.
struct Cpus {
    bool split = false;
    cpu_set_t mine{}, program{};
};

Cpus splitCpus(bool sameCpu) {
    Cpus cpus;
    if (sameCpu || ::sched_getaffinity(0, sizeof cpus.program, &cpus.program) != 0 || CPU_COUNT(&cpus.program) < 2)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus.program)) continue;
        CPU_SET(cpu, &cpus.mine);
        CPU_CLR(cpu, &cpus.program);
        break;
    }
    cpus.split = true;
    return cpus;
}

Outcome runOnce(const char* executable, double delayMs, const Cpus& cpus) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(executable), nullptr};
    Outcome outcome;
    pid_t child = 0;
    // The program inherits the CPUs this process has while it spawns, then this one goes back to its own.
    if (cpus.split) ::sched_setaffinity(0, sizeof cpus.program, &cpus.program);
    const double before = nowMs();
    if (posix_spawn(&child, executable, &actions, nullptr, argv, environ) != 0) std::exit(2);
    if (cpus.split) ::sched_setaffinity(0, sizeof cpus.mine, &cpus.mine);
    const double spawned = nowMs();
    // A spin, not a sleep: a sleep's wake-up is late by more than the delays measured.
    if (delayMs >= 0)
        while (nowMs() - spawned < delayMs) {
        }
    kill(child, SIGTERM);
    outcome.spawnMs = spawned - before;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(in[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.line = !text.empty() && text.find('\n') == text.size() - 1;
    outcome.noInput = text == "{\"status\":\"unavailable\",\"reason\":\"no-input\"}\n";
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const bool sameCpu = argc > 1 && std::string(argv[1]) == "--same-cpu";
    if (sameCpu) --argc, ++argv;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [--same-cpu] EXECUTABLE RUNS DELAY_MS|now...\n", argv[0]);
        return 2;
    }
    const Cpus cpus = splitCpus(sameCpu);
    const int runs = std::atoi(argv[2]);
    std::printf("%-8s %6s %9s %7s %9s %11s %14s\n", "delay", "runs", "no line", "killed", "no-input", "other line",
                "spawn median");
    for (int i = 3; i < argc; ++i) {
        const std::string delay = argv[i];
        const double delayMs = delay == "now" ? -1 : std::atof(argv[i]);
        int noLine = 0, killed = 0, noInput = 0, other = 0;
        std::vector<double> spawns;
        for (int run = 0; run < runs; ++run) {
            const auto outcome = runOnce(argv[1], delayMs, cpus);
            spawns.push_back(outcome.spawnMs);
            if (!outcome.line) ++noLine;
            if (!outcome.line && outcome.signal) ++killed;
            else if (outcome.noInput) ++noInput;
            else ++other;
        }
        std::nth_element(spawns.begin(), spawns.begin() + spawns.size() / 2, spawns.end());
        std::printf("%-8s %6d %9d %7d %9d %11d %11.3f ms\n", (delay == "now" ? delay : delay + " ms").c_str(), runs,
                    noLine, killed, noInput, other, spawns[spawns.size() / 2]);
        std::fflush(stdout);
    }
}
