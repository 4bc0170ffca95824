#pragma once

// bin/, libexec/kestrive/ and share/kestrive/ in a fresh folder: a tree laid out as installed, so
// that a program in it finds its model and, on a CPU that cannot run bin/'s kernels, its portable
// build exactly as an installed one does. Every test that runs the product's tree takes it from
// here.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_kestrive.h"

namespace kestrive::testing {

// Which builds go into the tree: the test builds, which hide the CPU features that
// KESTRIVE_TEST_HIDE_CPU_FEATURES lists and say on standard error when a fault is answered, or the
// product itself, which reads no environment.
enum class Builds { Test, Product };

// What libexec/kestrive/ holds: the portable builds, nothing, or in kestrive-portable's place a
// script that echoes its input (to see the request handed over unread).
enum class Portable { Shipped, Missing, EchoesItsInput };

struct TreeLayout {
    Builds builds = Builds::Test;
    Portable portable = Portable::Shipped;
    bool withInfo = false;     // bin/kestrive-info and its portable build too
    bool withService = false;  // libexec/kestrive/kestrive-service and its portable build
};

class InstalledTree {
public:
    explicit InstalledTree(TreeLayout layout = {});
    // Stops every process running a program of the tree (the model service among them) and takes
    // the service's files for its model out of the user's folder.
    ~InstalledTree();
    void stopPrograms() const;
    // The processes running a program of this tree now.
    std::vector<pid_t> programsRunning() const;
    InstalledTree(const InstalledTree&) = delete;
    InstalledTree& operator=(const InstalledTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path executable() const { return root_ / "bin" / "kestrive"; }
    std::filesystem::path info() const { return root_ / "bin" / "kestrive-info"; }
    std::filesystem::path modelPath() const { return root_ / "share" / "kestrive" / "model.gguf"; }

    void installModelBytes(const std::string& bytes) const;
    void installModel(const std::filesystem::path& model) const;  // a copy
    void linkModel(const std::filesystem::path& model) const;     // a symbolic link

    // One request through bin/kestrive, as a host runs it.
    nlohmann::json reply(const std::string& request) const { return run({executable(), request}).reply(); }

private:
    std::filesystem::path root_;
};

// The story-trained model the tests share, and whether it is there as it was trained.
const std::filesystem::path& storiesModel();
bool storiesModelIntact();

// Runs `body` with KESTRIVE_TEST_HIDE_CPU_FEATURES set to `hidden` (a comma-separated list), so the
// test builds started meanwhile see a CPU without those features.
template <typename Body>
auto withCpuFeaturesHidden(const std::string& hidden, Body&& body) {
    struct Restore {
        ~Restore() { ::unsetenv("KESTRIVE_TEST_HIDE_CPU_FEATURES"); }
    } restore;
    ::setenv("KESTRIVE_TEST_HIDE_CPU_FEATURES", hidden.c_str(), 1);
    return body();
}

}  // namespace kestrive::testing
