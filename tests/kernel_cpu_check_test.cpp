// bin/kestrive runs a variant of the kernels (AVX-512 by default, or those compiled for the CPU that
// built it) or, built with -DKESTRIVE_KERNELS=portable, the portable ones (any x86-64 CPU with AVX2).
// On a CPU without one of the features its kernels need it must answer
// "model-unavailable-cpuNotSupported", or with a variant first hand the request to
// libexec/kestrive/kestrive-portable: never die of an illegal
// instruction. The test builds of the product (kestrive-cpu-hook, kestrive-portable-cpu-hook) read
// KESTRIVE_TEST_HIDE_CPU_FEATURES and treat the features it lists as absent, which is how these
// cases stand in for an older CPU; the product itself must not.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "support/run_kestrive.h"

namespace kestrive::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream stream(list);
    for (std::string item; std::getline(stream, item, ',');) items.push_back(item);
    return items;
}

constexpr bool kVariantKernels = KESTRIVE_KERNELS_VARIANT;
const std::vector<std::string> kVariantFeatures = split(KESTRIVE_KERNEL_FEATURES_VARIANT);
const std::vector<std::string> kPortableFeatures = split(KESTRIVE_KERNEL_FEATURES_PORTABLE);
// What bin/kestrive's own kernels need.
const std::string kProductFeatures = kVariantKernels ? KESTRIVE_KERNEL_FEATURES_VARIANT : KESTRIVE_KERNEL_FEATURES_PORTABLE;

// A feature the variant's kernels need and the portable ones do not: hiding it is a CPU that can run
// only the portable build. Empty when the two builds need the same (a CPU with nothing past AVX2).
std::string variantOnlyFeature() {
    for (const auto& feature : kVariantFeatures)
        if (std::find(kPortableFeatures.begin(), kPortableFeatures.end(), feature) == kPortableFeatures.end())
            return feature;
    return {};
}

enum class Portable { Shipped, Missing, EchoesItsInput };

// Which build of the product goes to bin/kestrive: the test build that hides the features it is
// told to, or the product itself.
enum class Program { HidesFeatures, Product };

// bin/, share/kestrive/ and libexec/kestrive/ in a fresh folder, as installed.
class Tree {
public:
    Tree(Program program, Portable portable)
        : root_(fs::temp_directory_path() /
                ("kestrive-cpu-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "share" / "kestrive");
        fs::create_directories(root_ / "libexec" / "kestrive");
        fs::copy_file(program == Program::Product ? KESTRIVE_PRODUCT_PATH : KESTRIVE_PRODUCT_HOOK_PATH,
                      root_ / "bin" / "kestrive");
        fs::create_symlink(KESTRIVE_STORIES_MODEL, root_ / "share" / "kestrive" / "model.gguf");
        const auto variant = root_ / "libexec" / "kestrive" / "kestrive-portable";
        if (portable == Portable::Shipped) fs::copy_file(KESTRIVE_PORTABLE_HOOK_PATH, variant);
        if (portable == Portable::EchoesItsInput) {
            std::ofstream(variant) << "#!/bin/sh\ncat\necho\n";
            fs::permissions(variant, fs::perms::owner_all);
        }
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // On one processor, so the model decodes on one thread: what is checked here is who answers,
    // and that should not wait on a busy machine's other cores.
    json reply(const std::string& request, const std::string& hidden) const {
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (!CPU_ISSET(cpu, &allowed)) continue;
                CPU_ZERO(&allowed);
                CPU_SET(cpu, &allowed);
                ::sched_setaffinity(0, sizeof allowed, &allowed);
                break;
            }
        }
        ::setenv("KESTRIVE_TEST_HIDE_CPU_FEATURES", hidden.c_str(), 1);
        auto answer = run({root_ / "bin" / "kestrive", request}).reply();
        ::unsetenv("KESTRIVE_TEST_HIDE_CPU_FEATURES");
        return answer;
    }

private:
    fs::path root_;
};

const json kNameWindow = {{"task", "name-window"}, {"digest", {{"apps", {"Xcode"}}, {"titles", {"main.swift"}}}}};
const json kCpuNotSupported = {{"status", "unavailable"}, {"reason", "model-unavailable-cpuNotSupported"}};

TEST(KernelCpuCheck, EveryBuildKnowsWhatItsKernelsNeed) {
    // An empty list would let any CPU through to an illegal instruction.
    for (const auto& feature : {"avx2", "fma", "f16c"}) {
        EXPECT_NE(std::find(kPortableFeatures.begin(), kPortableFeatures.end(), feature), kPortableFeatures.end())
            << feature << " missing from the portable kernels' needs: " << KESTRIVE_KERNEL_FEATURES_PORTABLE;
        if (kVariantKernels)
            EXPECT_NE(std::find(kVariantFeatures.begin(), kVariantFeatures.end(), feature), kVariantFeatures.end())
                << feature << " missing from the variant's kernels' needs: " << KESTRIVE_KERNEL_FEATURES_VARIANT;
    }
}

// What reaches the host for each CPU, as a table: the build in bin/, the features hidden, which
// portable build ships beside it, and the reply expected (null: whatever the story model itself
// answers).
struct Case {
    const char* name;
    Program program;
    std::string hidden;
    Portable portable;
    json expected;
};

void expectReplies(const std::vector<Case>& cases) {
    if (!fs::exists(KESTRIVE_STORIES_MODEL)) GTEST_SKIP() << "shared/models/stories260K.gguf is missing";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tree tree(c.program, c.portable);
        const auto reply = tree.reply(kNameWindow.dump(), c.hidden);
        if (c.expected.is_null()) {
            // The model ran: a record, or the story model's own failure to finish one within the
            // cap; never a reason from before the model (unavailable, CPU refused).
            const auto reason = reply.value("reason", "");
            EXPECT_TRUE(reply.value("status", "") == "ok" || reason == "decoding-failure") << reply;
            EXPECT_FALSE(reason.starts_with("model-unavailable")) << reply;
        } else {
            EXPECT_EQ(reply, c.expected);
        }
    }
}

TEST(KernelCpuCheck, CapableCpuIsAnsweredAndTooOldACpuIsRefused) {
    const auto needed = split(kProductFeatures);
    ASSERT_FALSE(needed.empty());
    expectReplies({
        {"a capable CPU is answered from the model", Program::HidesFeatures, "", Portable::Missing, nullptr},
        {"a CPU without the first feature the kernels need", Program::HidesFeatures, needed.front(),
         Portable::Missing, kCpuNotSupported},
        {"a CPU without the last feature the kernels need", Program::HidesFeatures, needed.back(), Portable::Missing,
         kCpuNotSupported},
        // The product has no hook: what the environment says cannot change its answer.
        {"the product reads no environment", Program::Product, kProductFeatures, Portable::Missing, nullptr},
    });
}

// A CPU that cannot run the kernels is a question about the model, and the model comes last: the
// request is read and checked first, as on any CPU.
TEST(KernelCpuCheck, RequestIsReadAndCheckedBeforeTheCpu) {
    if (!fs::exists(KESTRIVE_STORIES_MODEL)) GTEST_SKIP() << "shared/models/stories260K.gguf is missing";
    const auto unavailable = [](const char* reason) { return json{{"status", "unavailable"}, {"reason", reason}}; };
    const struct {
        const char* what;
        std::string request;
        json expected;
    } cases[] = {
        {"empty input", "", unavailable("no-input")},
        {"not JSON", "{\"task\":", unavailable("no-input")},
        {"not an object", "[1]", unavailable("no-input")},
        {"name-window without a digest", R"({"task":"name-window"})", unavailable("bad-request")},
        {"arbitrate without windows", R"({"task":"arbitrate","windows":[]})", unavailable("bad-request")},
        {"day-summary with a bad duration", R"({"task":"day-summary","tasks":[{"name":"a","category":"b","minutes":"1"}]})",
         unavailable("bad-request")},
        {"name-window", kNameWindow.dump(), kCpuNotSupported},
        {"segment", R"({"events":[]})", kCpuNotSupported},
        {"answer", R"({"task":"answer"})", kCpuNotSupported},
    };
    const Tree tree(Program::HidesFeatures, Portable::Missing);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tree.reply(c.request, split(kProductFeatures).front()), c.expected);
    }
}

// That order is safe only while nothing of the kernels runs before the check's answer: no
// constructor of theirs may run at start-up, on a CPU that lacks what they were compiled for.
TEST(KernelCpuCheck, KernelsHaveNoConstructors) {
    for (const auto& library : split(KESTRIVE_KERNEL_LIBRARIES)) {
        SCOPED_TRACE(library);
        FILE* pipe = ::popen(("objdump -h '" + library + "' 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string sections;
        char buffer[4096];
        while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe)) sections.append(buffer, count);
        ::pclose(pipe);
        ASSERT_NE(sections.find("file format"), std::string::npos) << sections;
        EXPECT_EQ(sections.find(".init_array"), std::string::npos);
        EXPECT_EQ(sections.find(".ctors"), std::string::npos);
        EXPECT_EQ(sections.find(".preinit_array"), std::string::npos);
    }
}

TEST(KernelCpuCheck, CpuWithoutTheVariantOnlyFeaturesIsAnsweredByThePortableBuild) {
    if (!kVariantKernels) GTEST_SKIP() << "bin/kestrive runs the portable kernels (KESTRIVE_KERNELS=portable): no hand-over";
    const auto variantOnly = variantOnlyFeature();
    if (variantOnly.empty()) GTEST_SKIP() << "the variant's kernels need nothing the portable ones do not here";
    expectReplies({
        {"the variant's build hands its standard input to the portable one", Program::HidesFeatures, variantOnly,
         Portable::EchoesItsInput, kNameWindow},
        {"the portable build answers from the model", Program::HidesFeatures, variantOnly, Portable::Shipped, nullptr},
        {"no portable build shipped", Program::HidesFeatures, variantOnly, Portable::Missing, kCpuNotSupported},
    });
}

TEST(KernelCpuCheck, CapableCpuStaysWithTheVariantAndACpuTooOldForThePortableBuildIsRefused) {
    if (!kVariantKernels) GTEST_SKIP() << "bin/kestrive runs the portable kernels (KESTRIVE_KERNELS=portable): no hand-over";
    ASSERT_FALSE(kPortableFeatures.empty());
    expectReplies({
        {"a capable CPU stays with the variant's build", Program::HidesFeatures, "", Portable::EchoesItsInput, nullptr},
        {"a CPU too old for the portable build as well", Program::HidesFeatures, kPortableFeatures.front(),
         Portable::Shipped, kCpuNotSupported},
        {"every feature hidden, no portable build", Program::HidesFeatures,
         KESTRIVE_KERNEL_FEATURES_VARIANT "," KESTRIVE_KERNEL_FEATURES_PORTABLE, Portable::Missing, kCpuNotSupported},
    });
}

}  // namespace
}  // namespace kestrive::testing
