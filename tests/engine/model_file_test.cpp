// Which model files the backend accepts, and the reason it gives for each one it refuses.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model_fixtures.h"
#include "platform/backend.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/gguf_preflight.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/model_file_loss.h"
#include "platform/reply_channel.h"

namespace kestrive::engine_test {
namespace {

namespace backend = kestrive::platform::backend;
using kestrive::platform::llama::useModelFileForTesting;

std::string reasonFor(const std::filesystem::path& path) {
    useModelFileForTesting(path);
    return backend::availability().unavailableReason.value_or("available");
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string randomBytes(std::size_t count) {
    std::mt19937 random(7);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

std::string prefixOf(const std::filesystem::path& path, std::uintmax_t count) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes(count, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(count));
    return bytes;
}

TEST(ModelFile, FilesThatAreNoModelAreRefusedWithTheirReason) {
    const ScratchFolder folder;
    std::filesystem::create_directory(folder / "folder.gguf");
    writeBytes(folder / "empty.gguf", "");
    writeBytes(folder / "random.gguf", randomBytes(65536));
    writeBytes(folder / "magic-then-random.gguf", "GGUF" + randomBytes(65536));
    for (const bool withArchitecture : {false, true}) {
        gguf_context* gguf = gguf_init_empty();
        if (withArchitecture) gguf_set_val_str(gguf, "general.architecture", "llama");
        gguf_write_to_file(gguf, (folder / ("no-tensors-" + std::to_string(withArchitecture) + ".gguf")).c_str(), false);
        gguf_free(gguf);
    }

    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"absent.gguf", "modelNotInstalled"},
        {"folder.gguf", "modelNotLoadable"},
        {"empty.gguf", "modelNotLoadable"},
        {"random.gguf", "modelNotLoadable"},
        {"magic-then-random.gguf", "modelNotLoadable"},
        {"no-tensors-0.gguf", "modelNotLoadable"},
        {"no-tensors-1.gguf", "modelNotLoadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(reasonFor(folder / c.file), c.reason) << c.file;
}

TEST(ModelFile, TruncatedModelIsNotLoadable) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const ScratchFolder folder;
    const auto size = std::filesystem::file_size(stories);
    // Inside the header, the metadata, the tensor table, the tensor data, and one byte short.
    for (const std::uintmax_t length : std::vector<std::uintmax_t>{4, 24, 1000, 14000, size / 2, size - 1}) {
        const auto path = folder / ("truncated-" + std::to_string(length) + ".gguf");
        writeBytes(path, prefixOf(stories, length));
        EXPECT_EQ(reasonFor(path), "modelNotLoadable") << "truncated to " << length << " bytes";
    }
    EXPECT_EQ(reasonFor(stories), "available");
}

// The file is opened once, checked through that descriptor and loaded from it: a file put in its
// place between the check and the load is never read, and a FIFO is refused before anything waits
// on it for a writer.
TEST(ModelFile, TheFileCheckedIsTheFileLoaded) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const ScratchFolder folder;
    const auto path = folder / "model.gguf";
    std::filesystem::copy_file(stories, path);
    writeBytes(folder / "other.gguf", "GGUF" + randomBytes(65536));
    kestrive::platform::llama::onModelFileCheckedForTesting(
        [&] { std::filesystem::rename(folder / "other.gguf", path); });
    EXPECT_EQ(reasonFor(path), "available");
    kestrive::platform::llama::onModelFileCheckedForTesting(nullptr);
    // The path now names the random bytes, which are refused when looked at afresh.
    EXPECT_EQ(reasonFor(path), "modelNotLoadable");

    const auto fifo = folder / "fifo.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::alarm(60);  // a wait for a writer ends the test binary rather than hanging it
    EXPECT_EQ(reasonFor(fifo), "modelNotLoadable");
    ::alarm(0);
}

// llama.cpp faults in the whole file on every load: a long tail beyond the tensors is refused
// instead of read on every request; a short one is let through.
TEST(ModelFile, ModelWithALongTailIsNotLoadable) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const ScratchFolder folder;
    const auto size = std::filesystem::file_size(stories);
    const struct {
        std::uintmax_t tail;
        const char* reason;
    } cases[] = {
        {std::uintmax_t(1) << 20, "available"},
        {std::uintmax_t(1) << 30, "modelNotLoadable"},
    };
    for (const auto& c : cases) {
        const auto path = folder / "tailed.gguf";
        std::filesystem::copy_file(stories, path, std::filesystem::copy_options::overwrite_existing);
        // Sparse: the tail costs no disk, only reading.
        std::filesystem::resize_file(path, size + c.tail);
        EXPECT_EQ(reasonFor(path), c.reason) << c.tail << " bytes past the tensors";
    }
}

// What a child process wrote to standard output and its exit status (-1 when a signal ended it).
struct ChildRun {
    std::string output;
    int exitStatus = -1;
};

ChildRun inChild(const std::function<void()>& body) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        body();
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    ChildRun run;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, got);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    return run;
}

// The model is loaded and mapped, then its file changes, then a prompt is decoded over it.
TEST(ModelFile, FileTruncatedUnderARequestStillGetsTheFailureReply) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const struct {
        const char* change;
        std::function<void(const std::filesystem::path&)> apply;
        const char* output;
    } cases[] = {
        {"truncated in place", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 0); },
         "failure reply\n"},
        {"replaced by a rename",
         [](const std::filesystem::path& path) {
             const auto other = path.parent_path() / "other.gguf";
             writeBytes(other, "GGUF");
             std::filesystem::rename(other, path);
         },
         "decoded\n"},
    };
    for (const auto& c : cases) {
        const ScratchFolder folder;
        const auto path = folder / "model.gguf";
        std::filesystem::copy_file(stories, path);
        const auto run = inChild([&] {
            namespace engine = kestrive::platform::llama;
            kestrive::platform::setStandingReply("failure reply\n");
            useModelFileForTesting(path);
            llama_model* model = engine::modelFile().model;
            if (!model) ::_exit(3);
            c.apply(path);
            const std::string prompt = "Once upon a time";
            try {
                engine::generate(model, {prompt, 0, prompt.size()}, {std::nullopt, 0.1, 1}, nullptr);
                std::fputs("decoded\n", stdout);
            } catch (...) {
                std::fputs("failed\n", stdout);
            }
            std::fflush(stdout);
        });
        EXPECT_EQ(run.exitStatus, 0) << c.change;
        EXPECT_EQ(run.output, c.output) << c.change;
    }
}

// Tokens far longer, or a vocabulary's text far larger, than any real one are refused: every request
// reads, indexes and renders them. Real vocabularies (llama.cpp's 19, 30k to 262k tokens) have
// tokens of at most 1 KiB and up to 2.8 MB of token text, 5.1 MB of merges; the bounds are 64 KiB a
// token and 8 MiB in all.
TEST(ModelFile, VocabularyTextFarBeyondRealOnesIsNotLoadable) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const ScratchFolder folder;
    // stories260K's tokens from the 300th on replaced by `count` distinct texts of `bytes` each
    // (appended past its 512 when more: the engine would refuse such a file, the check comes first).
    const auto withLongTokens = [](std::size_t count, std::size_t bytes) {
        return [count, bytes](gguf_context* gguf) {
            const auto id = gguf_find_key(gguf, "tokenizer.ggml.tokens");
            std::vector<std::string> tokens;
            for (std::size_t i = 0; i < gguf_get_arr_n(gguf, id); ++i) tokens.emplace_back(gguf_get_arr_str(gguf, id, i));
            tokens.resize(std::max(tokens.size(), 300 + count));
            for (std::size_t i = 300; i < 300 + count; ++i)
                tokens[i] = std::to_string(i) + std::string(bytes - std::to_string(i).size(), 'x');
            std::vector<const char*> texts;
            for (const auto& token : tokens) texts.push_back(token.c_str());
            gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", texts.data(), texts.size());
        };
    };
    const struct {
        const char* name;
        std::size_t count, bytes;
        bool passes;
    } cases[] = {
        {"tokens of 1 KiB, as the longest real ones", 4, 1024, true},
        {"tokens of 64 KiB", 4, 64 << 10, true},
        {"a token of 64 KiB and a byte", 1, (64 << 10) + 1, false},
        {"253 tokens of 256 KiB", 253, 256 << 10, false},
        {"500 tokens of 16 KiB: 8.2 MB in all", 500, 16 << 10, true},
        {"520 tokens of 16 KiB: 8.5 MB in all", 520, 16 << 10, false},
    };
    for (const auto& c : cases) {
        const auto path = folder / "long-tokens.gguf";
        writeEditedModel(stories, path, withLongTokens(c.count, c.bytes));
        EXPECT_EQ(kestrive::platform::llama::passesPreflight(path), c.passes) << c.name;
    }
    // And end to end, as a request meets it.
    writeEditedModel(stories, folder / "hostile.gguf", withLongTokens(8, 256 << 10));
    EXPECT_EQ(reasonFor(folder / "hostile.gguf"), "modelNotLoadable");
    writeEditedModel(stories, folder / "long.gguf", withLongTokens(4, 64 << 10));
    EXPECT_EQ(reasonFor(folder / "long.gguf"), "available");
}

// Metadata that llama.cpp asserts on, ending the process, where it would otherwise refuse the file.
TEST(ModelFile, MetadataThatWouldAbortTheEngineIsNotLoadable) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const ScratchFolder folder;
    const struct {
        const char* name;
        std::function<void(gguf_context*)> edit;
    } cases[] = {
        {"two tokens with one text",
         [](gguf_context* gguf) {
             const auto id = gguf_find_key(gguf, "tokenizer.ggml.tokens");
             std::vector<std::string> tokens;
             for (std::size_t i = 0; i < gguf_get_arr_n(gguf, id); ++i) tokens.emplace_back(gguf_get_arr_str(gguf, id, i));
             tokens[300] = tokens[301];
             std::vector<const char*> texts;
             for (const auto& token : tokens) texts.push_back(token.c_str());
             gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", texts.data(), texts.size());
         }},
        {"no blocks", [](gguf_context* gguf) { gguf_set_val_u32(gguf, "llama.block_count", 0); }},
        {"too many blocks", [](gguf_context* gguf) { gguf_set_val_u32(gguf, "llama.block_count", 4096); }},
        {"negative norm epsilon",
         [](gguf_context* gguf) { gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", -1.0f); }},
        {"byte tokens under WordPiece", [](gguf_context* gguf) { gguf_set_val_str(gguf, "tokenizer.ggml.model", "bert"); }},
    };
    for (const auto& c : cases) {
        const auto path = folder / "edited.gguf";
        writeEditedModel(stories, path, c.edit);
        EXPECT_EQ(reasonFor(path), "modelNotLoadable") << c.name;
    }
}

}  // namespace
}  // namespace kestrive::engine_test
