#include "frame/process_exit.h"

#include <cerrno>
#include <unistd.h>

namespace kestrive {

void writeReplyLineAndExit(std::string_view line) {
    // The host may have stopped reading; SIGPIPE is ignored at start, so a failed write
    // just ends the attempt.
    while (!line.empty()) {
        const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
}

}  // namespace kestrive
