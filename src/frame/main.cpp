#include <csignal>
#include <exception>

#include "frame/entry.h"
#include "frame/reply.h"

int main() {
    // A host that closes its end early, or a reply file that reaches its size limit, must
    // not kill us with a signal mid-reply: the failed write just ends the attempt.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // An exception that ends up with no handler (memory running out where nothing can catch
    // it) still gets its reply line, and nothing is printed.
    std::set_terminate(kestrive::emitFallback);
    try {
        kestrive::runEntry(kestrive::readStandardInput());
    } catch (...) {
        kestrive::emitFallback();
    }
}
