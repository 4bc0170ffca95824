// In a test program built with other kernels than the portable ones: every test is skipped on a
// CPU that cannot run them, which would otherwise stop at the first instruction it lacks.

#include <string>

#include <gtest/gtest.h>

#include "platform/llama/model_file/kernel_choice.h"

namespace {

class KernelsOnThisCpu : public ::testing::Environment {
public:
    void SetUp() override {
        const auto kernels = kestrive::platform::llama::linkedKernels();
        const auto lacking = kestrive::platform::llama::featuresThisCpuLacks(kernels.needs);
        if (lacking.empty()) return;
        std::string names;
        for (const auto& name : lacking) names += (names.empty() ? "" : ", ") + name;
        GTEST_SKIP() << "not on this machine: this CPU cannot run the " << kernels.name << " kernels: it lacks " << names;
    }
};

const auto* const kernelsOnThisCpu = ::testing::AddGlobalTestEnvironment(new KernelsOnThisCpu);

}  // namespace
