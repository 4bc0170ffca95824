/*
 * Copies built programs into a new folder under the system's temporary one and takes them away
 * again with the object. The constructor fills the tree according to its layout but puts no model
 * in it; a test adds one through one of the three model calls. Programs still running are found by
 * matching /proc's exe links against the tree's root, which the destructor relies on to kill them
 * before it deletes the folder.
 */
#include "support/installed_tree.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>

namespace kestrive::testing {

namespace fs = std::filesystem;

namespace {

// A missing source or an existing target makes copy_file throw, so no test starts with a program
// silently absent.
void copyProgram(std::string_view from, const fs::path& to) {
    if (from.empty()) return;  // a build of the portable kernels only: nothing to hand over to
    fs::copy_file(fs::path(from), to);
}

}  // namespace

InstalledTree::InstalledTree(TreeLayout layout)
    : root_(fs::temp_directory_path() /
            ("kestrive-tree-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share" / "kestrive");
    const auto libexec = root_ / "libexec" / "kestrive";
    fs::create_directories(libexec);
    const bool test = layout.builds == Builds::Test;
    // Test builds sit in the tests' folder, named for their kernels and the hook; the product's in
    // the build's bin/ and libexec/kestrive/, as installed.
    const fs::path hooks = KESTRIVE_HOOK_FOLDER, product = KESTRIVE_PRODUCT_FOLDER;
    copyProgram((test ? hooks / "kestrive-cpu-hook" : product / "bin" / "kestrive").string(), executable());
    if (layout.withInfo)
        copyProgram((test ? hooks / "kestrive-info-cpu-hook" : product / "bin" / "kestrive-info").string(), info());
    std::vector<std::string> programs = {"kestrive"};
    if (layout.withInfo) programs.push_back("kestrive-info");
    // Takes one build name at a time off a comma-separated list: "a,b" gives kestrive-a, then
    // kestrive-b, each with its info and service partner where the layout asks for them. An empty
    // list copies nothing.
    for (std::string_view builds = KESTRIVE_HANDOVER_BUILDS; layout.portable == Portable::Shipped && !builds.empty();) {
        const auto comma = builds.find(',');
        const std::string build(builds.substr(0, comma));
        for (const auto& program : programs) {
            const auto name = program + "-" + build;
            copyProgram((test ? hooks / (name + "-cpu-hook") : product / "libexec" / "kestrive" / name).string(),
                        libexec / name);
        }
        if (layout.withService)
            copyProgram((product / "libexec" / "kestrive" / ("kestrive-service-" + build)).string(),
                        libexec / ("kestrive-service-" + build));
        // After the last name there is no comma, and npos + 1 would wrap to 0 and start the same
        // name again without end, so the rest is set to empty explicitly.
        builds = comma == std::string_view::npos ? std::string_view() : builds.substr(comma + 1);
    }
    // The service comes from the product's folder even in a tree of test builds.
    if (layout.withService) copyProgram((product / "libexec" / "kestrive" / "kestrive-service").string(), libexec / "kestrive-service");
    if (layout.portable == Portable::EchoesItsInput) {
        const auto echo = libexec / "kestrive-portable";
        // cat passes the request through unchanged and echo adds the newline that ends it as a
        // line.
        std::ofstream(echo) << "#!/bin/sh\ncat\necho\n";
        fs::permissions(echo, fs::perms::owner_all);
    }
}

std::vector<pid_t> InstalledTree::programsRunning() const {
    std::vector<pid_t> running;
    // The trailing slash keeps out a sibling folder whose name merely begins with this one's, as
    // tree-1-23 does with tree-1-2.
    const auto within = root_.string() + "/";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read, or belong to another user; it is
        // then skipped rather than failing the search.
        std::error_code unreadable;
        const auto exe = fs::read_symlink(entry.path() / "exe", unreadable).string();
        if (!unreadable && exe.starts_with(within)) running.push_back(std::stoi(name));
    }
    return running;
}

void InstalledTree::stopPrograms() const {
    // Looks again after each round of kills, since a killed process takes a moment to go and may
    // have started another. The pauses add up to about a second at most, after which it gives up
    // without an error.
    for (int round = 0; round < 200; ++round) {
        const auto running = programsRunning();
        if (running.empty()) return;
        for (const pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);  // ours when a test started it directly
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

InstalledTree::~InstalledTree() {
    stopPrograms();
    std::error_code ignored;
    // A test may have taken the model's rights away; a linked model is the source's own file,
    // whose rights are not the tree's to change.
    if (!fs::is_symlink(modelPath(), ignored)) fs::permissions(modelPath(), fs::perms::owner_all, ignored);
    // Removes a linked model as a link and leaves its target alone. The error code keeps a failure
    // from throwing out of the destructor.
    fs::remove_all(root_, ignored);
}

// Replaces a model that is already there, and would write through a link to its source, whereas
// the copying and linking calls below throw if the path is taken.
void InstalledTree::installModelBytes(const std::string& bytes) const {
    std::ofstream(modelPath(), std::ios::binary) << bytes;
}

void InstalledTree::installModel(const fs::path& model) const { fs::copy_file(model, modelPath()); }

void InstalledTree::linkModel(const fs::path& model) const { fs::create_symlink(model, modelPath()); }

const fs::path& storiesModel() {
    static const fs::path path = KESTRIVE_STORIES_MODEL;
    return path;
}

bool storiesModelIntact() {
    constexpr const char* kSha256 = "270cba1bd5109f42d03350f60406024560464db173c0e387d91f0426d3bd256d";
    if (!fs::exists(storiesModel())) return false;
    // sha256sum reads the checksum, two spaces and the path as one line of a checksum list, and
    // answers through its exit status alone, which is the pipeline's.
    const auto command = "echo '" + std::string(kSha256) + "  " + storiesModel().string() + "' | sha256sum -c --status";
    return std::system(command.c_str()) == 0;
}

}  // namespace kestrive::testing
