#include "support/run_kestrive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace kestrive::testing {

namespace fs = std::filesystem;

namespace {

fs::path freshFolder() {
    static std::mt19937_64 random{std::random_device{}()};
    auto folder = fs::temp_directory_path() / ("kestrive-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(folder);
    return folder;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace

nlohmann::json Run::reply() const {
    EXPECT_EQ(exitStatus, 0) << "signal " << signal;
    EXPECT_EQ(stderrText, "");
    EXPECT_FALSE(stdoutText.empty());
    EXPECT_EQ(stdoutText.find('\n'), stdoutText.size() - 1) << "not exactly one line: " << stdoutText;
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
    const pid_t child = ::fork();
    if (child == 0) {
        if (invocation.stdinPath) {
            const int fd = ::open(invocation.stdinPath->c_str(), O_RDONLY);
            ::dup2(fd, 0);
            ::close(fd);
        } else {
            ::dup2(in[0], 0);
        }
        if (invocation.stdoutPath) {
            const int fd = ::open(invocation.stdoutPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::close(fd);
        } else {
            ::dup2(out[1], 1);
        }
        ::dup2(err[1], 2);
        const auto limit = [](int resource, const std::optional<unsigned long>& bytes) {
            if (!bytes) return;
            const rlimit value{*bytes, *bytes};
            ::setrlimit(resource, &value);
        };
        limit(RLIMIT_AS, invocation.addressSpaceBytes);
        limit(RLIMIT_STACK, invocation.stackBytes);
        limit(RLIMIT_FSIZE, invocation.fileSizeBytes);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        if (!scriptPath.empty()) ::setenv("KESTRIVE_SCRIPT", scriptPath.c_str(), 1);
        else ::unsetenv("KESTRIVE_SCRIPT");
        ::setenv("KESTRIVE_TRANSCRIPT", transcriptPath.c_str(), 1);
        ::execl(invocation.executable.c_str(), invocation.executable.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);

    // Feed and drain together so a large request cannot deadlock on full pipes.
    Run result;
    std::string_view pending = invocation.input;
    if (invocation.closeStdinEarly || pending.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    bool outOpen = true, errOpen = true;
    if (invocation.closeStdoutEarly) {
        ::close(out[0]);
        outOpen = false;
    }
    char buffer[1 << 16];
    while (outOpen || errOpen) {
        std::vector<pollfd> fds;
        if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
        if (outOpen) fds.push_back({out[0], POLLIN, 0});
        if (errOpen) fds.push_back({err[0], POLLIN, 0});
        ::poll(fds.data(), fds.size(), -1);
        for (const auto& fd : fds) {
            if (!fd.revents) continue;
            if (fd.fd == in[1]) {
                const auto written = ::write(in[1], pending.data(), std::min<std::size_t>(pending.size(), 1 << 16));
                if (written > 0) pending.remove_prefix(static_cast<std::size_t>(written));
                if (written < 0 || pending.empty()) {
                    ::close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            const auto count = ::read(fd.fd, buffer, sizeof buffer);
            auto& text = fd.fd == out[0] ? result.stdoutText : result.stderrText;
            if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
            else (fd.fd == out[0] ? outOpen : errOpen) = false;
        }
    }
    if (in[1] >= 0) ::close(in[1]);
    if (!invocation.closeStdoutEarly) ::close(out[0]);
    ::close(err[0]);

    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (fs::exists(transcriptPath)) result.transcript = nlohmann::ordered_json::parse(readFile(transcriptPath));
    fs::remove_all(folder);
    return result;
}

fs::path scriptedExecutable() { return KESTRIVE_SCRIPTED_PATH; }

Run runScripted(const std::string& input, const std::optional<nlohmann::json>& script) {
    return run({scriptedExecutable(), input, script});
}

const nlohmann::ordered_json& onlyRequest(const Run& run) {
    static const nlohmann::ordered_json none;
    if (!run.transcript) {
        ADD_FAILURE() << "the platform was never touched";
        return none;
    }
    const auto& sessions = (*run.transcript)["sessions"];
    EXPECT_EQ(sessions.size(), 1u);
    if (sessions.size() != 1 || sessions[0]["requests"].size() != 1) {
        ADD_FAILURE() << "expected one session with one request: " << run.transcript->dump();
        return none;
    }
    return sessions[0]["requests"][0];
}

}  // namespace kestrive::testing
