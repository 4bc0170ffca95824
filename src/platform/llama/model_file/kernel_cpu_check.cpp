// The CPU kernels linked into this program were compiled for a set of CPU features (AVX2 and its
// companions for the portable kernels; AVX-512 as well for the default build of bin/kestrive; with
// KESTRIVE_KERNELS=native, all those of the machine that built it). On a CPU without one of them
// the first kernel dies of an illegal instruction. So before any constructor runs, this compares
// the CPU with what the kernels need, and on a shortfall hands the request to the portable build
// shipped beside this one or, when there is none (or that is the build that falls short), marks the model unavailable ("cpuNotSupported"): the request is
// then read and checked as on any CPU, and refused at the model gate, in the order of checks.
// Deciding here and answering later is safe because the kernels' library has no constructors of
// its own (a test holds it to that), and the backend loads nothing once the mark is set.
//
// It runs from .preinit_array, ahead of every constructor of a static program, so it keeps to the
// C library's system calls and its own stack: no allocation, no C++ library state.
//
// In the test builds of the program (KESTRIVE_TEST_HIDE_CPU_FEATURES_HOOK), the environment
// variable KESTRIVE_TEST_HIDE_CPU_FEATURES (a comma-separated list) makes it treat those features
// as absent, so tests can take the handover and refusal paths on any machine. The product itself
// reads no environment.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <limits.h>
#include <unistd.h>

#include "platform/llama/model_file/kernel_choice.h"
#include "platform/llama/model_file/model_file.h"

#ifndef KESTRIVE_KERNEL_FEATURES
#error "KESTRIVE_KERNEL_FEATURES lists what the kernels were compiled for (see CMakeLists.txt)"
#endif
#ifndef KESTRIVE_KERNELS_NAME
#error "KESTRIVE_KERNELS_NAME names the kernels' build (see CMakeLists.txt)"
#endif

namespace {

struct Feature {
    std::string_view name;
    bool (*present)();
};

// __builtin_cpu_supports() wants a literal; it also checks that the operating system saves the
// wider registers, which the CPUID bits alone do not say.
#define KESTRIVE_FEATURE(name) Feature{name, [] { return __builtin_cpu_supports(name) != 0; }}
constexpr Feature kCheckable[] = {
    KESTRIVE_FEATURE("sse4.2"),     KESTRIVE_FEATURE("popcnt"),       KESTRIVE_FEATURE("avx"),
    KESTRIVE_FEATURE("avx2"),       KESTRIVE_FEATURE("fma"),          KESTRIVE_FEATURE("f16c"),
    KESTRIVE_FEATURE("bmi"),        KESTRIVE_FEATURE("bmi2"),         KESTRIVE_FEATURE("lzcnt"),
    KESTRIVE_FEATURE("movbe"),      KESTRIVE_FEATURE("adx"),          KESTRIVE_FEATURE("avxvnni"),
    KESTRIVE_FEATURE("avx512f"),    KESTRIVE_FEATURE("avx512cd"),     KESTRIVE_FEATURE("avx512vl"),
    KESTRIVE_FEATURE("avx512dq"),   KESTRIVE_FEATURE("avx512bw"),     KESTRIVE_FEATURE("avx512vbmi"),
    KESTRIVE_FEATURE("avx512vnni"), KESTRIVE_FEATURE("avx512bf16"),   KESTRIVE_FEATURE("avx512ifma"),
    KESTRIVE_FEATURE("avx512vbmi2"), KESTRIVE_FEATURE("avx512bitalg"), KESTRIVE_FEATURE("avx512vpopcntdq"),
    KESTRIVE_FEATURE("avx512fp16"), KESTRIVE_FEATURE("gfni"),         KESTRIVE_FEATURE("vaes"),
    KESTRIVE_FEATURE("vpclmulqdq"), KESTRIVE_FEATURE("amx-tile"),     KESTRIVE_FEATURE("amx-int8"),
    KESTRIVE_FEATURE("amx-bf16"),
};
#undef KESTRIVE_FEATURE

bool listed(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool cpuHas(std::string_view name, std::string_view hidden) {
    if (listed(hidden, name)) return false;
    for (const auto& feature : kCheckable)
        if (feature.name == name) return feature.present();
    return false;  // a feature this check cannot see is one it cannot vouch for
}

bool cpuRuns(std::string_view needed, std::string_view hidden) {
    while (!needed.empty()) {
        const auto comma = needed.find(',');
        if (!cpuHas(needed.substr(0, comma), hidden)) return false;
        if (comma == std::string_view::npos) break;
        needed.remove_prefix(comma + 1);
    }
    return true;
}

// Constant-initialised, so that no constructor running after the check can reset it.
constinit std::string_view hiddenFeatures;

#ifdef KESTRIVE_TEST_HIDE_CPU_FEATURES_HOOK
std::string_view environmentValue(char** envp, std::string_view name) {
    for (; envp && *envp; ++envp) {
        const std::string_view entry = *envp;
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return {};
}
#endif

bool cpuRunsKernels(std::string_view hidden) { return cpuRuns(KESTRIVE_KERNEL_FEATURES, hidden); }

// The builds of the same program, in the order tried, that a request goes to on a CPU that cannot
// run this one's kernels: paths relative to this program's folder, with what each needs.
struct Handover {
    std::string_view path;
    std::string_view needs;
};
constexpr Handover kHandovers[] = {
#ifdef KESTRIVE_HANDOVER_1
    {KESTRIVE_HANDOVER_1, KESTRIVE_HANDOVER_1_FEATURES},
#endif
#ifdef KESTRIVE_HANDOVER_2
    {KESTRIVE_HANDOVER_2, KESTRIVE_HANDOVER_2_FEATURES},
#endif
    {{}, {}},  // no build to hand over to
};

// Replaces this process with the first build whose kernels this CPU runs, which reads the request
// still waiting on standard input. Returns only when none can be started.
void handOver(char** argv, char** envp) {
    char self[PATH_MAX];
    const auto length = ::readlink("/proc/self/exe", self, sizeof self);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof self) return;
    const auto slash = std::string_view(self, static_cast<std::size_t>(length)).rfind('/');
    if (slash == std::string_view::npos) return;
    for (const auto& handover : kHandovers) {
        if (handover.path.empty() || !cpuRuns(handover.needs, hiddenFeatures)) continue;
        char path[PATH_MAX];
        if (slash + 1 + handover.path.size() >= sizeof path) continue;
        std::memcpy(path, self, slash + 1);
        std::memcpy(path + slash + 1, handover.path.data(), handover.path.size());
        path[slash + 1 + handover.path.size()] = '\0';
        ::execve(path, argv, envp);  // returns when that build is not there: the next is tried
    }
}

void checkCpuBeforeAnyConstructor(int, char** argv, char** envp) {
    __builtin_cpu_init();
#ifdef KESTRIVE_TEST_HIDE_CPU_FEATURES_HOOK
    hiddenFeatures = environmentValue(envp, "KESTRIVE_TEST_HIDE_CPU_FEATURES");
#endif
    if (cpuRunsKernels(hiddenFeatures)) return;
    handOver(argv, envp);
    kestrive::platform::llama::cpuLacksKernelFeatures = true;
}

}  // namespace

[[gnu::section(".preinit_array"), gnu::used]] static void (*const kCheckCpu)(int, char**, char**) =
    checkCpuBeforeAnyConstructor;

namespace kestrive::platform::llama {

KernelBuild linkedKernels() { return {KESTRIVE_KERNELS_NAME, KESTRIVE_KERNEL_FEATURES}; }

KernelBuild handingOverKernels() {
#ifdef KESTRIVE_TAKES_OVER_FROM
    return {KESTRIVE_TAKES_OVER_FROM, KESTRIVE_TAKES_OVER_FROM_FEATURES};
#else
    return {};
#endif
}

std::vector<std::string> featuresThisCpuLacks(std::string_view features) {
    std::vector<std::string> lacking;
    while (!features.empty()) {
        const auto comma = features.find(',');
        const auto name = features.substr(0, comma);
        if (!name.empty() && !cpuHas(name, hiddenFeatures)) lacking.emplace_back(name);
        if (comma == std::string_view::npos) break;
        features.remove_prefix(comma + 1);
    }
    return lacking;
}

}  // namespace kestrive::platform::llama
