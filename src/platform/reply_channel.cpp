#include "platform/reply_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestrive::platform {
namespace {

std::atomic_flag replying = ATOMIC_FLAG_INIT;

// Two fixed slots, so that a handler reads a whole line while the run sets the next one: the
// heap may be half updated when a signal comes.
char standing[2][512];
std::atomic<std::size_t> standingLength[2] = {0, 0};
std::atomic<int> standingSlot{-1};

}  // namespace

bool fitsStandardOutput(std::size_t bytes) {
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const off_t at = (flags >= 0 && (flags & O_APPEND)) ? status.st_size : ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (at < 0) return true;
    return static_cast<rlim_t>(at) <= limit.rlim_cur && bytes <= limit.rlim_cur - static_cast<rlim_t>(at);
}

void writeLineOnceAndExit(std::string_view line) {
    if (replying.test_and_set()) {
        for (;;) ::pause();
    }
    if (!fitsStandardOutput(line.size())) ::_exit(0);
    while (!line.empty()) {
        const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        // The host may hand us a non-blocking descriptor (its end of a pipe, a shared socket):
        // the line waits for room rather than being dropped.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&room, 1, -1);
            continue;
        }
        // A host that stopped reading (SIGPIPE is ignored) or a full disk: nothing more to do.
        if (written <= 0) break;
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
}

void setStandingReply(std::string_view line) {
    if (line.size() > sizeof standing[0]) return;
    const int slot = standingSlot.load() == 0 ? 1 : 0;
    std::memcpy(standing[slot], line.data(), line.size());
    standingLength[slot].store(line.size());
    standingSlot.store(slot);
}

void writeStandingReplyAndExit() {
    const int slot = standingSlot.load();
    if (slot < 0) return;
    writeLineOnceAndExit({standing[slot], standingLength[slot].load()});
}

}  // namespace kestrive::platform
