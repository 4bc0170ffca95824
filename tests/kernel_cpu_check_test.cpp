// bin/kestrive runs a variant of the kernels (AVX-512 by default, or those compiled for the CPU that
// built it) or, built with -DKESTRIVE_KERNELS=portable, the portable ones (any x86-64 CPU with AVX2).
// On a CPU without one of the features its kernels need it must answer
// "model-unavailable-cpuNotSupported", or with a variant first hand the request to
// libexec/kestrive/kestrive-portable: never die of an illegal instruction. kestrive-info does the
// same, and must say what kestrive does. The test builds of both (the *-cpu-hook programs) read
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
#include <signal.h>
#include <unistd.h>

#include "support/installed_tree.h"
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

// The builds bin/kestrive hands a request to, in the order it tries them, each with what it needs.
struct Build {
    std::string name;
    std::vector<std::string> needs;
};
const std::vector<Build> kHandovers = [] {
    std::vector<Build> builds;
    std::stringstream list(KESTRIVE_HANDOVERS);
    for (std::string entry; std::getline(list, entry, '|');)
        builds.push_back({entry.substr(0, entry.find(':')), split(entry.substr(entry.find(':') + 1))});
    return builds;
}();

// A feature that `from` needs and `to` does not: hiding it is a CPU that runs `to` but not `from`.
std::string featureOnlyIn(const std::vector<std::string>& from, const std::vector<std::string>& to) {
    for (const auto& feature : from)
        if (std::find(to.begin(), to.end(), feature) == to.end()) return feature;
    return {};
}

// What this CPU has, asked as the start-up check asks it, so that what a case expects follows the
// machine it runs on: AVX2 only, AVX-512 without VBMI or VNNI, or all of it.
#define KESTRIVE_FEATURE(name) {name, [] { return __builtin_cpu_supports(name) != 0; }}
const std::vector<std::pair<std::string, bool (*)()>> kCheckable = {
    KESTRIVE_FEATURE("sse4.2"),      KESTRIVE_FEATURE("popcnt"),       KESTRIVE_FEATURE("avx"),
    KESTRIVE_FEATURE("avx2"),        KESTRIVE_FEATURE("fma"),          KESTRIVE_FEATURE("f16c"),
    KESTRIVE_FEATURE("bmi"),         KESTRIVE_FEATURE("bmi2"),         KESTRIVE_FEATURE("lzcnt"),
    KESTRIVE_FEATURE("movbe"),       KESTRIVE_FEATURE("adx"),          KESTRIVE_FEATURE("avxvnni"),
    KESTRIVE_FEATURE("avx512f"),     KESTRIVE_FEATURE("avx512cd"),     KESTRIVE_FEATURE("avx512vl"),
    KESTRIVE_FEATURE("avx512dq"),    KESTRIVE_FEATURE("avx512bw"),     KESTRIVE_FEATURE("avx512vbmi"),
    KESTRIVE_FEATURE("avx512vnni"),  KESTRIVE_FEATURE("avx512bf16"),   KESTRIVE_FEATURE("avx512ifma"),
    KESTRIVE_FEATURE("avx512vbmi2"), KESTRIVE_FEATURE("avx512bitalg"), KESTRIVE_FEATURE("avx512vpopcntdq"),
    KESTRIVE_FEATURE("avx512fp16"),  KESTRIVE_FEATURE("gfni"),         KESTRIVE_FEATURE("vaes"),
    KESTRIVE_FEATURE("vpclmulqdq"),  KESTRIVE_FEATURE("amx-tile"),     KESTRIVE_FEATURE("amx-int8"),
    KESTRIVE_FEATURE("amx-bf16"),
};
#undef KESTRIVE_FEATURE

// Whether this CPU, less the hidden features, has every one of `needs`.
bool cpuRuns(const std::vector<std::string>& needs, const std::string& hidden) {
    const auto hiddenList = split(hidden);
    return std::all_of(needs.begin(), needs.end(), [&](const std::string& feature) {
        if (std::find(hiddenList.begin(), hiddenList.end(), feature) != hiddenList.end()) return false;
        const auto known = std::find_if(kCheckable.begin(), kCheckable.end(), [&](const auto& f) { return f.first == feature; });
        return known != kCheckable.end() && known->second();
    });
}

// One processor for the whole test, so the model decodes on one thread: what is checked here is who
// answers, and that should not wait on a busy machine's other cores.
void keepToOneCpu() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_ZERO(&allowed);
        CPU_SET(cpu, &allowed);
        ::sched_setaffinity(0, sizeof allowed, &allowed);
        return;
    }
}

json replyOf(const InstalledTree& tree, const std::string& request, const std::string& hidden) {
    keepToOneCpu();
    return withCpuFeaturesHidden(hidden, [&] { return tree.reply(request); });
}

// kestrive-info's JSON output for `arguments`, with the request (if any) on standard input.
json infoOf(const InstalledTree& tree, const std::string& arguments, const std::string& hidden,
            const std::string& request = "") {
    keepToOneCpu();
    const auto input = tree.root() / "request.json";
    std::ofstream(input) << request;
    const auto command = "'" + tree.info().string() + "' --json " + arguments + " < '" + input.string() + "'";
    return withCpuFeaturesHidden(hidden, [&] {
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        while (pipe && !std::feof(pipe))
            if (const auto count = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, count);
            else break;
        if (pipe) ::pclose(pipe);
        return json::parse(out, nullptr, false);
    });
}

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

// What the host gets on a CPU without the hidden features: the model's answer (null) from the
// kernels it can run, the request handed over unread (by a portable build that echoes it), or
// cpuNotSupported when no shipped build can run.
json expectedReply(Builds builds, std::string hidden, Portable portable) {
    if (builds == Builds::Product) hidden.clear();  // the product has no hook
    if (cpuRuns(split(kProductFeatures), hidden)) return nullptr;
    if (kHandovers.empty() || portable == Portable::Missing) return kCpuNotSupported;
    // The echo stands at the portable build's place, the others missing.
    if (portable == Portable::EchoesItsInput) return cpuRuns(kPortableFeatures, hidden) ? kNameWindow : kCpuNotSupported;
    for (const auto& build : kHandovers)
        if (cpuRuns(build.needs, hidden)) return nullptr;
    return kCpuNotSupported;
}

// The kernels that answer on a CPU without the hidden features, all builds shipped.
std::string expectedKernels(const std::string& hidden) {
    if (cpuRuns(split(kProductFeatures), hidden)) return KESTRIVE_KERNELS_NAME;
    for (const auto& build : kHandovers)
        if (cpuRuns(build.needs, hidden)) return build.name;
    return {};
}

void expectReply(const json& reply, const json& expected) {
    if (expected.is_null()) {
        // The model ran: a record, or the story model's own failure to finish one within the
        // cap; never a reason from before the model (unavailable, CPU refused).
        const auto reason = reply.value("reason", "");
        EXPECT_TRUE(reply.value("status", "") == "ok" || reason == "decoding-failure") << reply;
        EXPECT_FALSE(reason.starts_with("model-unavailable")) << reply;
    } else {
        EXPECT_EQ(reply, expected);
    }
}

// CPUs the hook makes of this one: as it is, without what only the variant's kernels need (an
// AVX2-only laptop, or AVX-512 without VBMI and VNNI), without the first or the last feature
// bin/kestrive's kernels need, too old for the portable build, and with nothing at all.
std::vector<std::pair<std::string, std::string>> hiddenSets() {
    const auto needed = split(kProductFeatures);
    std::vector<std::pair<std::string, std::string>> sets = {
        {"this CPU", ""},
        {"without the first feature bin/kestrive's kernels need", needed.front()},
        {"without the last feature bin/kestrive's kernels need", needed.back()},
        {"too old for the portable build", kPortableFeatures.front()},
        {"with nothing the kernels need", std::string(KESTRIVE_KERNEL_FEATURES_VARIANT) + "," +
                                              KESTRIVE_KERNEL_FEATURES_PORTABLE},
    };
    // A CPU that runs each build handed over to but none before it.
    auto before = split(kProductFeatures);
    std::string hiddenSoFar;
    for (const auto& build : kHandovers) {
        const auto only = featureOnlyIn(before, build.needs);
        if (only.empty()) continue;
        hiddenSoFar += (hiddenSoFar.empty() ? "" : ",") + only;
        sets.push_back({"that runs the " + build.name + " kernels but none before them", hiddenSoFar});
        before = build.needs;
    }
    return sets;
}

TEST(KernelCpuCheck, EveryCpuIsAnsweredByTheKernelsItCanRunOrRefused) {
    if (!fs::exists(KESTRIVE_STORIES_MODEL)) FAIL() << KESTRIVE_STORIES_MODEL " is missing";
    const struct {
        const char* name;
        Portable portable;
    } layouts[] = {{"portable build shipped", Portable::Shipped},
                   {"no portable build", Portable::Missing},
                   {"a portable build that echoes its input", Portable::EchoesItsInput}};
    for (const auto& layout : layouts) {
        const InstalledTree tree({Builds::Test, layout.portable});
        tree.linkModel(storiesModel());
        for (const auto& [cpu, hidden] : hiddenSets()) {
            SCOPED_TRACE(std::string(layout.name) + ", a CPU " + cpu + " (hidden: " + hidden + ")");
            expectReply(replyOf(tree, kNameWindow.dump(), hidden), expectedReply(Builds::Test, hidden, layout.portable));
        }
    }
    // The product has no hook: what the environment says cannot change its answer.
    for (const auto portable : {Portable::Shipped, Portable::Missing}) {
        const InstalledTree tree({Builds::Product, portable});
        tree.linkModel(storiesModel());
        SCOPED_TRACE(portable == Portable::Shipped ? "the product, portable build shipped" : "the product alone");
        expectReply(replyOf(tree, kNameWindow.dump(), kProductFeatures + "," + KESTRIVE_KERNEL_FEATURES_PORTABLE),
                    expectedReply(Builds::Product, "", portable));
    }
}

// The start-up check's execve hands over a process that holds the ending signals: on each path it
// takes (this CPU's kernels, each build handed over to, the refusal), a signal at any system call
// of start-up, the execve and the build's own start-up included, gets the line of reading rather
// than the request's answer or no line.
TEST(KernelCpuCheck, SignalDuringStartUpIsAnsweredOnEveryPath) {
    const InstalledTree tree({Builds::Test, Portable::Shipped});
    tree.linkModel(storiesModel());
    std::vector<std::string> pathsTaken;
    for (const auto& [cpu, hidden] : hiddenSets()) {
        const auto kernels = expectedKernels(hidden);
        if (std::find(pathsTaken.begin(), pathsTaken.end(), kernels) != pathsTaken.end()) continue;
        pathsTaken.push_back(kernels);
        SCOPED_TRACE("a CPU " + cpu + " (hidden: " + hidden + "), answered by " + (kernels.empty() ? "none" : kernels));
        const auto runs = withCpuFeaturesHidden(
            hidden, [&] { return runSignalledAtEachStartUpCall({tree.executable(), kNameWindow.dump()}, SIGTERM); });
        EXPECT_GT(runs.size(), 20u);
        for (std::size_t call = 0; call < runs.size(); ++call) {
            SCOPED_TRACE("SIGTERM at system call " + std::to_string(call + 1));
            ASSERT_EQ(runs[call].signal, 0) << "ended with no line";
            ASSERT_EQ(runs[call].reply(), (json{{"status", "unavailable"}, {"reason", "no-input"}}));
        }
    }
    // This CPU's kernels, the builds handed over to and the refusal, as far as this CPU can stand in.
    EXPECT_GE(pathsTaken.size(), 2u);
}

// kestrive-info tells a host developer what kestrive will do: on every CPU the hook makes, the two
// agree on whether a request gets past the CPU, and kestrive-info names the kernels that answer.
TEST(KernelCpuCheck, InfoAndKestriveAgreeOnTheCpu) {
    if (!fs::exists(KESTRIVE_STORIES_MODEL)) FAIL() << KESTRIVE_STORIES_MODEL " is missing";
    for (const auto portable : {Portable::Shipped, Portable::Missing}) {
        const InstalledTree tree({Builds::Test, portable, true});
        tree.linkModel(storiesModel());
        for (const auto& [cpu, hidden] : hiddenSets()) {
            SCOPED_TRACE(std::string(portable == Portable::Shipped ? "portable builds shipped" : "no portable builds") +
                         ", a CPU " + cpu + " (hidden: " + hidden + ")");
            const bool refused = replyOf(tree, kNameWindow.dump(), hidden) == kCpuNotSupported;
            const auto report = infoOf(tree, "", hidden);
            ASSERT_TRUE(report.is_object()) << report;
            EXPECT_EQ(report["cpu"]["answers"], !refused) << report["cpu"];
            const bool variantRuns = cpuRuns(split(kProductFeatures), hidden);
            if (!refused) {
                // The kernels named are the ones that run: bin/'s own, or those it handed over to.
                EXPECT_EQ(report["cpu"]["kernels"], expectedKernels(hidden));
                EXPECT_EQ(report["cpu"].contains("handedOverFrom"), !variantRuns) << report["cpu"];
                EXPECT_EQ(report["cpu"]["builtForButMissing"], json::array()) << report["cpu"];
            }
            const auto explained = infoOf(tree, "--explain", hidden, kNameWindow.dump());
            ASSERT_TRUE(explained.is_object()) << explained;
            EXPECT_EQ(json::parse(explained["reply"].get<std::string>()) == kCpuNotSupported, refused) << explained;
            EXPECT_EQ(explained["checks"][0]["outcome"], refused ? "failed" : "passed") << explained["checks"][0];
        }
    }
}

// A CPU that cannot run the kernels is a question about the model, and the model comes last: the
// request is read and checked first, as on any CPU.
TEST(KernelCpuCheck, RequestIsReadAndCheckedBeforeTheCpu) {
    if (!fs::exists(KESTRIVE_STORIES_MODEL)) FAIL() << KESTRIVE_STORIES_MODEL " is missing";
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
    const InstalledTree tree({Builds::Test, Portable::Missing});
    tree.linkModel(storiesModel());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(replyOf(tree, c.request, split(kProductFeatures).front()), c.expected);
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

}  // namespace
}  // namespace kestrive::testing
