#include "platform/model_file_loss.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestrive::platform {
namespace {

// Fixed storage: the handler may run while anything at all is half done, the heap included.
char replyLine[512];
std::atomic<std::size_t> replyLength{0};
std::atomic_flag replying = ATOMIC_FLAG_INIT;

void onLostMapping(int signal) {
    const auto length = replyLength.load();
    if (length == 0) {
        ::signal(signal, SIG_DFL);
        return;  // the faulting read runs again and the default action ends the process
    }
    // Each engine thread touching the lost pages faults: only the first one answers.
    if (replying.test_and_set()) {
        for (;;) ::pause();
    }
    const char* next = replyLine;
    std::size_t left = length;
    while (left > 0) {
        const auto written = ::write(STDOUT_FILENO, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    ::_exit(0);
}

}  // namespace

void setReplyOnModelFileLoss(std::string_view line) {
    if (line.size() > sizeof replyLine) return;
    replyLength.store(0);
    std::memcpy(replyLine, line.data(), line.size());
    replyLength.store(line.size());
}

void guardModelFileMapping() {
    struct sigaction action {};
    action.sa_handler = onLostMapping;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace kestrive::platform
