#include <pthread.h>

#include <csignal>
#include <exception>

#include "frame/entry.h"
#include "frame/reply.h"

namespace {

// What a thread gets from glibc when no limit is set: the engine's own calls need about this
// much (making a llama.cpp context takes more than 64 KiB of stack).
constexpr std::size_t kStackBytes = std::size_t(8) << 20;

void* run(void*) {
    try {
        kestrive::runEntry(kestrive::readStandardInput());
    } catch (...) {
        kestrive::emitFallback();
    }
}

}  // namespace

int main() {
    // A host that closes its end early, or a reply file that reaches its size limit, must
    // not kill us with a signal mid-reply: the failed write just ends the attempt.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // An exception that ends up with no handler (memory running out where nothing can catch
    // it) still gets its reply line, and nothing is printed.
    std::set_terminate(kestrive::emitFallback);

    // The stack limit the host starts us under (ulimit -s) bounds the main thread's stack, and
    // through glibc each new thread's by default. The run goes on a thread whose stack is sized
    // here instead, and so does every thread the engine starts; where no thread can be made,
    // the run stays on this one.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    pthread_setattr_default_np(&attributes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, run, nullptr) != 0) run(nullptr);
    pthread_join(thread, nullptr);
}
