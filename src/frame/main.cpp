#include <csignal>

#include "frame/entry.h"

int main() {
    // A host that closes its end early must not kill us with a signal mid-reply.
    std::signal(SIGPIPE, SIG_IGN);
    kestrive::runEntry(kestrive::readSummary());
}
