#pragma once

// Runs a Kestrive executable as the host does: request on standard input, one reply line
// on standard output. The scripted platform reads its script and writes its transcript
// through files, both kept in a fresh temporary folder per run.

#include <filesystem>
#include <optional>
#include <string>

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
    // Resource limits the child starts under (setrlimit), as a host or a shell's ulimit may set them.
    std::optional<unsigned long> addressSpaceBytes;  // RLIMIT_AS
    std::optional<unsigned long> stackBytes;         // RLIMIT_STACK
    std::optional<unsigned long> fileSizeBytes;      // RLIMIT_FSIZE
};

Run run(const Invocation& invocation);

// Shorthands for the scripted binary, whose path CMake passes in.
std::filesystem::path scriptedExecutable();
Run runScripted(const std::string& input, const std::optional<nlohmann::json>& script = std::nullopt);

// The only request of the only session, checked to be so.
const nlohmann::ordered_json& onlyRequest(const Run& run);

}  // namespace kestrive::testing
