// What bench/signal_window.sh holds kestrive to: a static program that blocks the signals a host
// ends a run with from its first .preinit_array entry, answers them in main() once its handler
// stands, and otherwise reads its input to the end, each way with kestrive's line of reading.
#include <signal.h>
#include <unistd.h>

static const char line[] = "{\"status\":\"unavailable\",\"reason\":\"no-input\"}\n";
static sigset_t ending;
static void answer(int signal) { (void)signal; write(1, line, sizeof line - 1); _exit(0); }
static void hold(int argc, char** argv, char** envp) {
    (void)argc, (void)argv, (void)envp;
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR};
    for (unsigned i = 0; i < sizeof signals / sizeof *signals; ++i) sigaddset(&ending, signals[i]);
    sigprocmask(SIG_BLOCK, &ending, 0);
}
__attribute__((section(".preinit_array"), used)) static void (*const holdFirst)(int, char**, char**) = hold;

int main(void) {
    const struct sigaction action = {.sa_handler = answer};
    for (int signal = 1; signal < 32; ++signal)
        if (sigismember(&ending, signal)) sigaction(signal, &action, 0);
    sigprocmask(SIG_UNBLOCK, &ending, 0);
    char buffer[4096];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    answer(0);
}
