#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrive::platform::llama {

// A build of the CPU kernels: its name and the CPU features it was compiled for.
struct KernelBuild {
    std::string_view name;   // "avx512", "portable" or "native"; empty for none
    std::string_view needs;  // comma-separated, as __builtin_cpu_supports() names them
};

// What the start-up check of this program decided (kernel_cpu_check.cpp), for the programs that
// report it. Defined only in programs that link the check.
KernelBuild linkedKernels();
// The build that hands a request to this one on a CPU it cannot run on itself: set in the
// portable builds under libexec/kestrive/, empty elsewhere.
KernelBuild handingOverKernels();
// Of a comma-separated list, the features this CPU lacks as the check sees them (in the test
// builds, less those the test hides).
std::vector<std::string> featuresThisCpuLacks(std::string_view features);

}  // namespace kestrive::platform::llama
