#include "platform/model_file_loss.h"

#include <signal.h>

#include "platform/reply_channel.h"

namespace kestrive::platform {
namespace {

void onLostMapping(int signal) {
    // Each engine thread touching the lost pages faults: the first one answers, the rest wait.
    writeStandingReplyAndExit();
    ::signal(signal, SIG_DFL);  // the faulting read runs again and the default action ends the process
}

}  // namespace

void guardModelFileMapping() {
    struct sigaction action {};
    action.sa_handler = onLostMapping;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace kestrive::platform
