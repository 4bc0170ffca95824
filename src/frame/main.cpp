#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include "frame/entry.h"
#include "frame/reply.h"
#include "platform/reply_channel.h"

namespace {

// What a thread gets from glibc when no limit is set: the engine's own calls need about this
// much (making a llama.cpp context takes more than 64 KiB of stack).
constexpr std::size_t kStackBytes = std::size_t(8) << 20;

// Signals whose default action ends the process, all of which a host or its system may send
// mid-request: a timeout (SIGTERM, SIGALRM), a terminal (SIGINT, SIGHUP, SIGQUIT), a CPU limit
// (SIGXCPU), a profiler or a stray kill. Each ends the run with the failure line of its stage.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

// The real-time signals end the process too. glibc keeps the first two for its threads and starts
// SIGRTMIN after them; as a constant, because the set is needed before glibc can be asked.
constexpr int kFirstRealTimeSignal = __SIGRTMIN + 2;
constexpr int kLastRealTimeSignal = __SIGRTMAX;

// Every ending signal as the kernel reads a signal set: bit n-1 for signal n.
constexpr std::uint64_t endingSignalBits() {
    std::uint64_t bits = 0;
    for (const int signal : kEndingSignals) bits |= std::uint64_t(1) << (signal - 1);
    for (int signal = kFirstRealTimeSignal; signal <= kLastRealTimeSignal; ++signal)
        bits |= std::uint64_t(1) << (signal - 1);
    return bits;
}

constexpr bool isEndingSignal(int signal) { return signal >= 1 && signal <= 64 && ((endingSignalBits() >> (signal - 1)) & 1); }

// Faults no code of ours can catch where they happen: ggml's asserts end in abort(), a stack too
// small ends in SIGSEGV. A SIGBUS on a lost model file is the backend's (model_file_loss.h).
constexpr int kFaultSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP};

void onEndingSignal(int signal) {
    kestrive::platform::writeStandingReplyAndExit();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void onFault(int signal) {
#ifdef KESTRIVE_TEST_FAULT_NOTE
    // The test builds say so, where the suite looks: a fault answered is still a defect.
    static constexpr char kNote[] = "kestrive: a fault signal wrote the reply\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
#endif
    kestrive::platform::writeStandingReplyAndExit();
    ::signal(signal, SIG_DFL);
}

// A fault from a stack that has run out needs another to be handled on: one for the main thread
// and one for the run's.
char mainSignalStack[64 << 10];
char runSignalStack[64 << 10];

void useAlternateSignalStack(char (&room)[64 << 10]) {
    stack_t alternate{};
    alternate.ss_sp = room;
    alternate.ss_size = sizeof room;
    ::sigaltstack(&alternate, nullptr);
}

sigset_t endingSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal = 1; signal <= 64; ++signal)
        if (isEndingSignal(signal)) sigaddset(&signals, signal);
    return signals;
}

}  // namespace

// Before main() come glibc's start-up, milliseconds of constructors (llama.cpp's among them) and,
// on a CPU the kernels do not fit, the start-up CPU check's execve of another build: an ending
// signal then would end the process by its default action, with no line. glibc's start-up alone
// takes a quarter of a millisecond before the first .preinit_array entry on a virtual machine
// (its CPU and cache detection traps to the hypervisor at each CPUID), and longer once preempted,
// so the signals are held from the program's first instructions: the link makes this its entry
// point, which blocks them with a system call of its own (nothing of glibc is set up yet) and goes
// on to glibc's _start with the stack and rdx as the kernel left them. main() answers what came
// meanwhile. The mask and what is pending survive the CPU check's execve, so a build handed over
// to starts held too.
extern "C" [[gnu::used]] constinit const std::uint64_t kestrive_ending_signals = endingSignalBits();

static_assert(__NR_rt_sigprocmask == 14 && SIG_BLOCK == 0, "the entry below spells these out");
asm(R"(
    .pushsection .text
    .globl kestrive_entry
    .type kestrive_entry, @function
kestrive_entry:
    mov %rdx, %r8
    mov $14, %eax
    xor %edi, %edi
    lea kestrive_ending_signals(%rip), %rsi
    xor %edx, %edx
    mov $8, %r10d
    syscall
    mov %r8, %rdx
    jmp _start
    .size kestrive_entry, . - kestrive_entry
    .popsection
)");

namespace {

// A signal the host started us with ignored (nohup, a shell's background job) is one it means
// us to outlive: it stays ignored.
void answerUnlessIgnored(int signal, const struct sigaction& action) {
    struct sigaction inherited {};
    if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
    ::sigaction(signal, &action, nullptr);
}

void answerSignals() {
    struct sigaction action {};
    sigfillset(&action.sa_mask);
    action.sa_handler = onEndingSignal;
    for (int signal = 1; signal <= 64; ++signal)
        if (isEndingSignal(signal)) answerUnlessIgnored(signal, action);
    action.sa_handler = onFault;
    action.sa_flags = SA_ONSTACK;
    for (const int signal : kFaultSignals) ::sigaction(signal, &action, nullptr);
}

void* run(void*) {
    useAlternateSignalStack(runSignalStack);
    try {
        kestrive::runEntry(kestrive::readStandardInput());
    } catch (...) {
        kestrive::emitFallback();
    }
}

void runFromContext() { run(nullptr); }

// Where no thread can be made (ulimit -u), the run still gets a stack of its own size on this
// thread, whose stack may be as small as the host's limit: a guard page below it, so that an
// overflow faults rather than writes over whatever lies there.
void runOnStackOfItsOwn() {
    const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) run(nullptr);
    ::mprotect(mapped, guard, PROT_NONE);
    static ucontext_t caller, runner;
    ::getcontext(&runner);
    runner.uc_stack.ss_sp = static_cast<char*>(mapped) + guard;
    runner.uc_stack.ss_size = kStackBytes;
    runner.uc_link = &caller;
    ::makecontext(&runner, runFromContext, 0);
    ::swapcontext(&caller, &runner);
}

}  // namespace

int main() {
    // A host that closes its end early, or a reply file that reaches its size limit, must
    // not kill us with a signal mid-reply: the failed write just ends the attempt.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    kestrive::setFallbackReason("no-input");
    answerSignals();
    useAlternateSignalStack(mainSignalStack);
    // An exception that ends up with no handler (memory running out where nothing can catch
    // it) still gets its reply line, and nothing is printed.
    std::set_terminate(kestrive::emitFallback);
    // Handlers and the standing line stand: a signal held since start-up is answered now, with
    // the line of reading. Before any thread starts, so that every thread inherits the mask.
    const sigset_t ending = endingSignals();
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);

    // The stack limit the host starts us under (ulimit -s) bounds the main thread's stack, and
    // through glibc each new thread's by default. The run goes on a thread whose stack is sized
    // here instead, and so does every thread the engine starts.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    pthread_setattr_default_np(&attributes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, run, nullptr) == 0) pthread_join(thread, nullptr);
    else runOnStackOfItsOwn();
}
