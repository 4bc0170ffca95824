// The product binary with a real model installed beside it, as a host runs it. Random or
// story-trained weights say nothing useful: only the shape of each reply is checked. The binary is
// the product's test build: the same code, but that a fault answered by its last-resort handler is
// said on standard error, which every reply check looks at.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/installed_tree.h"
#include "support/run_kestrive.h"

namespace kestrive::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path& kStories = storiesModel();

std::string storiesBytes() {
    std::ifstream file(kStories, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

bool isStringArray(const json& value);

#define REQUIRE_STORIES()                                                                            \
    if (!storiesModelIntact()) FAIL() << storiesModel() << " is missing or altered"

json requestOf(const char* task) {
    const std::map<std::string, json> requests = {
        {"segment", {{"timeline", {{{"t", "0:00:00"}, {"app", "Xcode"}, {"title", "main.swift"}, {"seconds", 300}}}}}},
        {"arbitrate", {{"task", "arbitrate"}, {"windows", {{{"i", 0}, {"line", "Xcode main.swift"}}, {{"i", 1}, {"line", "Safari docs"}}}}}},
        {"name-window", {{"task", "name-window"}, {"digest", {{"apps", {"Xcode"}}, {"titles", {"main.swift"}}}}}},
        {"day-summary", {{"task", "day-summary"}, {"tasks", {{{"name", "Tests"}, {"category", "development"}, {"minutes", 42}}}}}},
        {"answer", {{"task", "answer"}, {"prompt", "What did I do?"}, {"evidence", "09:00 Xcode main.swift"}}},
    };
    return requests.at(task);
}

bool isStringArray(const json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_string()) return false;
    return true;
}

// Checks a successful reply's result against its task's record shape.
void expectResultShape(const std::string& task, const json& reply) {
    SCOPED_TRACE(task + ": " + reply.dump());
    ASSERT_EQ(reply["status"], "ok");
    const auto& result = reply["result"];
    if (task == "name-window") {
        EXPECT_EQ(result.size(), 2u);
        EXPECT_TRUE(result["name"].is_string());
        EXPECT_TRUE(result["category"].is_string());
    } else if (task == "day-summary") {
        EXPECT_EQ(result.size(), 2u);
        EXPECT_TRUE(result["overview"].is_string());
        EXPECT_TRUE(isStringArray(result["tags"]));
        EXPECT_LE(result["tags"].size(), 8u);
    } else if (task == "arbitrate") {
        EXPECT_EQ(result.size(), 1u);
        ASSERT_TRUE(result["merges"].is_array());
        EXPECT_LE(result["merges"].size(), 24u);
        for (const auto& group : result["merges"]) {
            ASSERT_TRUE(group.is_array());
            for (const auto& index : group) EXPECT_TRUE(index.is_number_integer());
        }
    } else if (task == "answer") {
        EXPECT_TRUE(result.is_string());
    } else {
        EXPECT_EQ(result.size(), 3u);
        ASSERT_TRUE(result["tasks"].is_array());
        for (const auto& entry : result["tasks"]) {
            EXPECT_EQ(entry.size(), 7u);
            for (const auto* key : {"start_time", "end_time", "name", "description", "category", "confidence"})
                EXPECT_TRUE(entry[key].is_string()) << key;
            EXPECT_TRUE(isStringArray(entry["apps_used"]));
        }
        EXPECT_EQ(result["summary"]["time_breakdown"], json::object());
        EXPECT_TRUE(result["summary"]["overview"].is_string());
        EXPECT_TRUE(result["summary"]["primary_focus"].is_string());
        EXPECT_TRUE(isStringArray(result["summary"]["key_accomplishments"]));
        EXPECT_TRUE(isStringArray(result["tags"]));
    }
}

constexpr const char* kTasks[] = {"name-window", "day-summary", "arbitrate", "answer", "segment"};

// A model whose every logit is exactly zero: what it writes depends on the fixed seed and
// the grammar alone, so it is the same on every build and thread count.
fs::path flatModel(const fs::path& vocabulary, const std::string& name) {
    const auto path = fs::temp_directory_path() / ("kestrive-flat-" + name + "-" + std::to_string(::getpid()) + ".gguf");
    const auto command = std::string(KESTRIVE_MAKE_GGUF) + " --vocab '" + vocabulary.string() + "' --out '" +
                         path.string() + "' --flat-output --n-embd 32 --n-layer 1 --n-head 2 --n-ff 32 >/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    return path;
}

// The trained model's own choices: whatever it writes comes back with the shape of its
// record, or as the failure of running out of room for it. Its text is story text, so the
// only thing asserted about content is its shape.
TEST(Product, EveryTaskAnswersWithTheShapeOfItsResult) {
    REQUIRE_STORIES();
    InstalledTree tree;
    tree.installModel(kStories);
    int answered = 0;
    for (const auto* task : kTasks) {
        auto request = requestOf(task);
        // Segment and answer have no cap and a story model seldom ends them: a prompt that
        // leaves a few hundred tokens of the window gets them to its end without thousands of
        // decoding steps, each over a longer cache than the last.
        const std::string nearlyFull = [] {
            std::string text;
            for (int i = 0; i < 700; ++i) text += "Lily went to the park. ";
            return text;
        }();
        if (std::string(task) == "segment") request["notes"] = nearlyFull;
        if (std::string(task) == "answer") request["evidence"] = nearlyFull;
        const auto reply = tree.reply(request.dump());
        if (reply["status"] == "unavailable") {
            // A story model rarely stops on its own: the answer runs to the window.
            const std::set<std::string> roomRanOut = {"decoding-failure", "context-window", "answer-failed"};
            EXPECT_TRUE(roomRanOut.count(reply["reason"].get<std::string>())) << task << reply;
        } else {
            expectResultShape(task, reply);
            ++answered;
        }
    }
    // The story model knows no JSON: given a JSON writer's whitespace to choose from, it seldom
    // closes a record within its cap, so how many answer is its luck. The shape of an ok reply of
    // every task is held on a real instruction-tuned model (tests/host/real_model_test.py).
    RecordProperty("answered", answered);
}

// With a 32,000-token vocabulary a flat model seldom picks a token that closes a string:
// the name-window reply runs into its cap of 256 tokens. Segment has no cap and gets there
// in the end, through thousands of tokens of which many are single bytes: the record still
// reads as JSON, because no byte may start a malformed character.
TEST(Product, FlatModelRunsIntoTheCapOrWritesAWellFormedRecord) {
    const auto model = flatModel(fs::path(KESTRIVE_VOCAB_DIR) / "ggml-vocab-llama-spm.gguf", "spm");
    InstalledTree tree;
    fs::copy_file(model, tree.modelPath());
    fs::remove(model);
    EXPECT_EQ(tree.reply(requestOf("name-window").dump()), (json{{"status", "unavailable"}, {"reason", "decoding-failure"}}));
    expectResultShape("segment", tree.reply(requestOf("segment").dump()));
}

TEST(Product, ModelThatCannotBeUsedIsReportedForEveryTask) {
    const auto stories = storiesModelIntact() ? storiesBytes() : std::string();
    std::string randomBytes(4096, '\0');
    std::mt19937 random(7);
    for (auto& byte : randomBytes) byte = char(random());
    // "GGUF", version 3, no tensors, no metadata.
    const std::string emptyGguf("GGUF\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24);

    struct Case {
        std::string what;
        std::function<void(const InstalledTree&)> install;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"no file", [](const InstalledTree&) {}, "modelNotInstalled"},
        {"empty file", [](const InstalledTree& tree) { tree.installModelBytes(""); }, "modelNotLoadable"},
        {"random bytes", [&](const InstalledTree& tree) { tree.installModelBytes(randomBytes); }, "modelNotLoadable"},
        {"GGUF without tensors", [&](const InstalledTree& tree) { tree.installModelBytes(emptyGguf); }, "modelNotLoadable"},
        {"folder", [](const InstalledTree& tree) { fs::create_directory(tree.modelPath()); }, "modelNotLoadable"},
        {"link to itself", [](const InstalledTree& tree) { fs::create_symlink(tree.modelPath(), tree.modelPath()); },
         "modelNotLoadable"},
    };
    if (!stories.empty()) {
        for (const std::size_t size : {std::size_t(4), std::size_t(100), stories.size() / 3, stories.size() - 1}) {
            cases.push_back({"truncated to " + std::to_string(size) + " bytes",
                             [&, size](const InstalledTree& tree) { tree.installModelBytes(stories.substr(0, size)); },
                             "modelNotLoadable"});
        }
        // Sparse: costs no disk, but llama.cpp would fault all of it in on every request.
        cases.push_back({"followed by a 1 GiB tail",
                         [&](const InstalledTree& tree) {
                             tree.installModelBytes(stories);
                             fs::resize_file(tree.modelPath(), stories.size() + (std::uintmax_t(1) << 30));
                         },
                         "modelNotLoadable"});
    }
    if (::geteuid() != 0) {
        cases.push_back({"unreadable",
                         [](const InstalledTree& tree) {
                             tree.installModelBytes("GGUF");
                             fs::permissions(tree.modelPath(), fs::perms::none);
                         },
                         "modelNotLoadable"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledTree tree;
        c.install(tree);
        for (const auto* task : {"name-window", "answer", "segment"}) {
            SCOPED_TRACE(task);
            EXPECT_EQ(tree.reply(requestOf(task).dump()),
                      (json{{"status", "unavailable"}, {"reason", std::string("model-unavailable-") + c.reason}}));
        }
    }
}

TEST(Product, RequestsBeyondTheContextWindowFailBeforeGenerating) {
    REQUIRE_STORIES();
    InstalledTree tree;
    tree.installModel(kStories);
    json log = {{"timeline", json::array()}};
    for (int i = 0; i < 4000; ++i) log["timeline"].push_back({{"app", "Xcode"}, {"title", "file" + std::to_string(i)}});
    EXPECT_EQ(tree.reply(log.dump()), (json{{"status", "unavailable"}, {"reason", "context-window"}}));

    json evidence = {{"task", "answer"}, {"prompt", "?"}, {"evidence", std::string(60000, 'x')}};
    EXPECT_EQ(tree.reply(evidence.dump()), (json{{"status", "unavailable"}, {"reason", "answer-failed"}}));
}

// The engine under the limits a host may set: memory running out is a reply, and a log far
// beyond the window is refused without the memory that decoding it would take.
TEST(Product, ResourceLimitsEndInAReply) {
    REQUIRE_STORIES();
    InstalledTree tree;
    tree.installModel(kStories);
    constexpr unsigned long kMebibyte = 1ul << 20;

    Invocation endless{tree.executable(), ""};
    endless.stdinPath = "/dev/zero";
    endless.addressSpaceBytes = 1024 * kMebibyte;
    EXPECT_EQ(run(endless).reply(), (json{{"status", "unavailable"}, {"reason", "no-input"}}));

    std::string log = R"({"events":[)";
    const std::string event = R"({"app":"Xcode","title":"main.swift \u2014 Kestrive","seconds":12.5},)";
    while (log.size() < 10'000'000) log += event;
    log.back() = ']';
    log += '}';
    Invocation tooLong{tree.executable(), log};
    tooLong.addressSpaceBytes = 128 * kMebibyte;
    EXPECT_EQ(run(tooLong).reply(), (json{{"status", "unavailable"}, {"reason", "context-window"}}));
    tooLong.addressSpaceBytes.reset();
    tooLong.stackBytes = 64 * 1024;
    EXPECT_EQ(run(tooLong).reply(), (json{{"status", "unavailable"}, {"reason", "context-window"}}));
}

// Memory running out at every stage of the engine's start: loading the model, making its context,
// decoding. Each limit ends in the task's own failure or in the story model's usual answer, never in
// a fault (which the test build would say on standard error) nor in a model said to be unloadable.
TEST(Product, MemoryLimitsAtEveryStageEndInTheTasksFailure) {
    REQUIRE_STORIES();
    InstalledTree tree;
    tree.installModel(kStories);
    constexpr unsigned long kMebibyte = 1ul << 20;
    struct Limit {
        const char* what;
        std::optional<unsigned long> addressSpace, data;
    };
    const std::vector<Limit> limits = {
        {"-v 12 MiB", 12 * kMebibyte, {}},  {"-v 16 MiB", 16 * kMebibyte, {}}, {"-v 20 MiB", 20 * kMebibyte, {}},
        {"-v 26 MiB", 26 * kMebibyte, {}},  {"-v 34 MiB", 34 * kMebibyte, {}}, {"-v 43 MiB", 43 * kMebibyte, {}},
        {"-v 60 MiB", 60 * kMebibyte, {}},  {"-v 100 MiB", 100 * kMebibyte, {}}, {"-d 8 MiB", {}, 8 * kMebibyte},
        {"-d 16 MiB", {}, 16 * kMebibyte}, {"-d 28 MiB", {}, 28 * kMebibyte}, {"-d 40 MiB", {}, 40 * kMebibyte},
    };
    int failed = 0;
    for (const auto& limit : limits) {
        for (const auto* task : {"name-window", "answer"}) {
            SCOPED_TRACE(std::string(limit.what) + " " + task);
            Invocation invocation{tree.executable(), requestOf(task).dump()};
            invocation.addressSpaceBytes = limit.addressSpace;
            invocation.dataBytes = limit.data;
            const auto reply = run(invocation).reply();
            const std::string failure = std::string(task) == "answer" ? "answer-failed" : "respond-failed";
            if (reply["status"] == "ok" || reply["reason"] == "decoding-failure") continue;
            EXPECT_EQ(reply["reason"], failure) << reply;
            ++failed;
        }
    }
    // The smallest limits are far below what a context takes: they did run out.
    EXPECT_GE(failed, 8);
}

// No thread to be had and a small stack, as a host's limits for its user may leave them: the run
// gets a stack of its own and the engine a pool of the threads it can start (none more). As root
// the process limit does not bind, so the child runs as a user with no other process.
TEST(Product, NoThreadsAndASmallStackStillAnswer) {
    REQUIRE_STORIES();
    InstalledTree tree;
    tree.installModel(kStories);
    // Whatever the umask, the other user may read the tree and run the program.
    for (auto path = tree.modelPath(); path.has_relative_path() && path != fs::temp_directory_path(); path = path.parent_path())
        fs::permissions(path, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::group_exec, fs::perm_options::add);
    for (const auto& path : {tree.executable(), tree.executable().parent_path()})
        fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const auto* task : {"name-window", "day-summary"}) {
        SCOPED_TRACE(task);
        Invocation invocation{tree.executable(), requestOf(task).dump()};
        invocation.processCount = 1;
        invocation.stackBytes = 64 * 1024;
        // A user of its own: the limit counts every process of the user, and others may run as nobody.
        if (::geteuid() == 0) invocation.user = 1'500'000'000 + static_cast<uid_t>(::getpid() % 100'000);
        const auto reply = run(invocation).reply();
        // The story model's own answers: a record, or its cap reached first.
        EXPECT_TRUE(reply["status"] == "ok" || reply["reason"] == "decoding-failure") << reply;
    }
}

}  // namespace
}  // namespace kestrive::testing
