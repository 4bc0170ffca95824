#pragma once

// Runs a Kestrive executable as the host does: request on standard input, one reply line
// on standard output. The scripted platform reads its script and writes its transcript
// through files, both kept in a fresh temporary folder per run.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrive::testing {

struct Run {
    std::string stdoutText;
    std::string stderrText;
    int exitStatus = -1;  // -1 when the process did not exit normally
    int signal = 0;
    std::optional<nlohmann::ordered_json> transcript;  // absent when the platform was never touched

    // The one reply line, decoded; fails the test when the output is not exactly that.
    nlohmann::json reply() const;
};

struct Invocation {
    std::filesystem::path executable;
    std::string input;
    std::optional<nlohmann::json> script;  // KESTRIVE_SCRIPT contents; absent: no variable
    bool closeStdinEarly = false;          // close our end before writing anything
    bool closeStdoutEarly = false;         // stop reading before the reply is written
    std::optional<std::filesystem::path> stdinPath;  // standard input opened from here instead of a pipe
    std::optional<std::filesystem::path> stdoutPath;  // standard output written here instead of a pipe
    bool stdoutAppends = false;                        // ... opened to append to what it holds
    // Resource limits the child starts under (setrlimit), as a host or a shell's ulimit may set them.
    std::optional<unsigned long> addressSpaceBytes;  // RLIMIT_AS
    std::optional<unsigned long> dataBytes;          // RLIMIT_DATA
    std::optional<unsigned long> stackBytes;         // RLIMIT_STACK
    std::optional<unsigned long> fileSizeBytes;      // RLIMIT_FSIZE
    std::optional<unsigned long> processCount;       // RLIMIT_NPROC; the child runs as `user` for it to bind
    std::optional<uid_t> user;                       // setuid before exec (the test runs as root)
    // A signal sent once `signalWhen` holds, asked every few milliseconds; standard input stays
    // open until then when `holdStdinOpen` is set (the child is still reading).
    std::optional<int> signal;
    std::function<bool(pid_t child, const std::filesystem::path& transcript)> signalWhen;
    bool holdStdinOpen = false;
    // Standard output a one-page pipe whose writing end is non-blocking, as a host may hand it over.
    bool stdoutNonBlocking = false;
    // Standard input a pipe whose reading end is non-blocking, and the input written only after
    // `inputDelay` (the child has looked for it by then).
    bool stdinNonBlocking = false;
    std::chrono::milliseconds inputDelay{0};
    // Signals the child starts with ignored, as under nohup or from a host that ignores them.
    std::vector<int> ignoredSignals;
    // Signals the child starts with blocked and already pending, as if sent while the program
    // had not yet started up: they reach it blocked, as the program holds them from its start.
    std::vector<int> pendingSignals;
    // The child traced from its exec on (a handover's exec too): `signalWhen` is asked at the entry
    // of each system call it makes, and `signal` is sent with the child stopped there, at the
    // first where it holds, and the child let go. The whole input is written and standard input
    // closed first, so a signal lost would show as the request answered.
    bool signalAtSystemCall = false;
};

// Whether the process has a handler for `signal` (its start-up is past that point).
bool catchesSignal(pid_t process, int signal);
// Whether the process has `signal` blocked.
bool blocksSignal(pid_t process, int signal);
// Whether the scripted platform has recorded a request.
bool transcriptHoldsRequest(const std::filesystem::path& transcript);
// CPU time the process has used so far.
double cpuSeconds(pid_t process);

Run run(const Invocation& invocation);

// A run of `invocation` for each system call of the program's start-up in turn, `signal` sent at
// the first, then at the second, and so on up to the first call at which the program has its
// handler for the signal and no longer blocks it: from there on it is answered as any other.
std::vector<Run> runSignalledAtEachStartUpCall(Invocation invocation, int signal);

// Shorthands for the scripted binary, whose path CMake passes in.
std::filesystem::path scriptedExecutable();
Run runScripted(const std::string& input, const std::optional<nlohmann::json>& script = std::nullopt);

// The only request of the only session, checked to be so.
const nlohmann::ordered_json& onlyRequest(const Run& run);

}  // namespace kestrive::testing
