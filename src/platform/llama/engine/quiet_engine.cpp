#include "platform/llama/engine/quiet_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <llama.h>

namespace kestrive::platform::llama {
namespace {

std::string* collectedLog = nullptr;

void routeLog(ggml_log_level, const char* text, void*) {
    if (collectedLog && text) collectedLog->append(text);
}

// ggml calls abort() right after this returns. Without a callback it would first print the
// message and a backtrace (by running gdb) on standard error.
void discardAbortMessage(const char*) {}

}  // namespace

void quietEngine() {
    llama_log_set(routeLog, nullptr);
    ggml_log_set(routeLog, nullptr);
    ggml_set_abort_callback(discardAbortMessage);
}

void collectEngineLog(std::string* into) {
    collectedLog = into;
}

StandardErrorMuted::StandardErrorMuted() : saved_(-1) {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    saved_ = dup(STDERR_FILENO);
    if (saved_ >= 0) dup2(null, STDERR_FILENO);
    close(null);
}

StandardErrorMuted::~StandardErrorMuted() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
}

}  // namespace kestrive::platform::llama
