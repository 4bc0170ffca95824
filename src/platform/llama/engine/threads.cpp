#include "platform/llama/engine/threads.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrive::platform::llama {
namespace {

// A process confined to some CPUs (taskset, a container's cpuset) must not count the others.
std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    } else {
        for (unsigned cpu = 0; cpu < std::thread::hardware_concurrency(); ++cpu) cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

bool readNumber(const std::string& path, long& value) {
    std::ifstream file(path);
    return static_cast<bool>(file >> value);
}

}  // namespace

int physicalCoreCount() {
    const auto cpus = allowedCpus();
    // Core ids repeat across sockets, so a core is its package and core id together.
    std::set<std::pair<long, long>> cores;
    for (const int cpu : cpus) {
        const auto topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0;
        long core = 0;
        // Some containers hide the topology: then every allowed logical CPU counts as a core.
        if (!readNumber(topology + "physical_package_id", package) || !readNumber(topology + "core_id", core))
            return std::max<int>(1, static_cast<int>(cpus.size()));
        cores.emplace(package, core);
    }
    return std::max<int>(1, static_cast<int>(cores.size()));
}

int threadsForModel(std::uint64_t weightBytes, int cores) {
    constexpr std::uint64_t kBytesPerThread = std::uint64_t(256) << 20;
    const auto wanted = 1 + weightBytes / kBytesPerThread;
    return static_cast<int>(std::clamp<std::uint64_t>(wanted, 1, static_cast<std::uint64_t>(std::max(1, cores))));
}

}  // namespace kestrive::platform::llama
