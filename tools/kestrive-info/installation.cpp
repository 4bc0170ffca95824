/*
 * Gathers what an installation can do on this machine as JSON sections (model, CPU kernels,
 * threads and one timed request) and prints them as aligned text. loadModel() loads the model
 * while capturing the engine's log, and modelReport() turns that result into the model section.
 * The CPU and thread sections ask the engine's own selection code, while the timed request runs
 * the installed program as a child process over two pipes. The sections meet only in
 * printInstallation(), which takes one assembled report and relies on which keys are present to
 * choose its wording.
 */
#include "installation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "model_path.h"
#include "wording.h"
#include "platform/llama/engine/quiet_engine.h"
#include "platform/llama/engine/request_context.h"
#include "platform/llama/engine/threads.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/gguf_header.h"
#include "platform/llama/model_file/kernel_choice.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/prompt_layout.h"

extern char** environ;

namespace kestrive::info {
namespace {

using Json = nlohmann::ordered_json;
namespace engine = kestrive::platform::llama;

// llama.cpp logs every key of the file while loading; only its complaints say why a load failed.
std::string engineComplaints(const std::string& log) {
    // Matching is by plain, case-sensitive substring, so an ordinary line that happens to contain
    // one of these words is kept too. An empty result means no line matched, and modelReport()
    // then words the reason itself.
    std::istringstream lines(log);
    std::string complaints;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("error") == std::string::npos && line.find("failed") == std::string::npos &&
            line.find("invalid") == std::string::npos && line.find("unknown") == std::string::npos &&
            line.find("not supported") == std::string::npos)
            continue;
        complaints.append(line).append("\n");
    }
    return complaints;
}

// A key the model does not carry gives a negative length and so an empty string, which
// printInstallation() uses to leave out the name line. Values longer than 255 bytes come back cut
// to fit the buffer.
std::string metadata(const llama_model* model, const char* key) {
    char value[256];
    const int length = llama_model_meta_val_str(model, key, value, sizeof value);
    return length < 0 ? std::string() : std::string(value);
}

}  // namespace

// Captures the engine's log for just as long as modelFile() runs, and times that call alone. The
// result points at the model file rather than holding a copy of it.
ModelLoad loadModel() {
    std::string log;
    engine::collectEngineLog(&log);
    const auto start = std::chrono::steady_clock::now();
    const auto& file = engine::modelFile();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    // The collector was given the address of a local string, so it must be detached before this
    // function returns; otherwise later engine messages would be written to a dead object.
    engine::collectEngineLog(nullptr);
    return {&file, seconds.count(), engineComplaints(log)};
}

// Yields one of two shapes, told apart by "loadable". A model that did not load gets the reason
// and state and returns early; a loaded one gets the sizes, names and template state. A reader
// must check "loadable" before touching the other keys.
Json modelReport(const std::filesystem::path& path, const ModelLoad& load) {
    const auto& file = *load.file;
    const auto where = lookAt(path);
    Json report = {{"path", path.lexically_normal().string()}, {"present", where.present}};
    if (!file.model) {
        report["loadable"] = false;
        // This is spelled as the reply reason a request would get: "modelNotLoadable" becomes
        // "model-unavailable-modelNotLoadable", and the state line below quotes it.
        report["reason"] = "model-unavailable-" + file.unavailableReason;
        report["state"] = where.says + ": a request would be answered " + report["reason"].get<std::string>();
        if (file.unavailableReason == "modelNotLoadable") {
            // Our own header reader runs before llama.cpp reads anything, so a file it refuses
            // leaves llama.cpp with nothing to say.
            std::string refusal;
            // The header is read a second time here purely to obtain the wording of the refusal.
            // If the file cannot be read, or the header passes, the captured log decides what is
            // said, and an empty log falls back to naming our own checks.
            if (where.readable && !engine::readGgufHeader(path, &refusal)) {
                report["headerRefusal"] = refusal;
                report["engineSays"] = "nothing: kestrive's GGUF header check refused it before llama.cpp read it: " + refusal;
            } else report["engineSays"] = load.engineComplaints.empty()
                ? "nothing: kestrive's own checks refused it (not a regular readable file, a value that "
                  "would make llama.cpp stop the process, or a model that is not decoder-only)"
                : load.engineComplaints;
        }
        return report;
    }
    const auto* model = file.model;
    // The two texts are placeholders: only whether a chat template was applied is used from this
    // layout.
    const auto layout = engine::layoutPrompt(model, "instructions", "prompt");
    char engineDescription[256];
    llama_model_desc(model, engineDescription, sizeof engineDescription);
    const auto description = modelDescription(engineDescription, llama_model_n_params(model));
    report["loadable"] = true;
    report["state"] = where.says + ", which loads (" + description + ")";
    report["architecture"] = metadata(model, "general.architecture");
    report["name"] = metadata(model, "general.name");
    report["description"] = description;
    report["parameters"] = llama_model_n_params(model);
    report["bytes"] = llama_model_size(model);
    report["vocabulary"] = llama_vocab_n_tokens(llama_model_get_vocab(model));
    report["trainingContext"] = llama_model_n_ctx_train(model);
    report["requestContext"] = engine::kContextWindow;
    report["chatTemplate"] = layout.chatTemplate;
    // A base model has no template; one llama.cpp does not recognise is a model the tasks may
    // still suit, laid out without its turns. They call for different advice.
    report["chatTemplateState"] = layout.chatTemplate ? "recognised"
                                  : llama_model_chat_template(model, nullptr) ? "unrecognised"
                                                                                : "none";
    report["loadSeconds"] = load.seconds;
    return report;
}

namespace {

// Splits a comma-separated list and drops empty pieces. "avx2,,fma" gives "avx2", then a comma at
// position 0 that is skipped, then "fma", whose missing comma ends the loop. An empty input gives
// an empty array, not null.
Json listOf(std::string_view features) {
    Json names = Json::array();
    while (!features.empty()) {
        const auto comma = features.find(',');
        if (comma != 0) names.push_back(std::string(features.substr(0, comma)));
        // This has to come before the prefix is removed: npos + 1 wraps round to 0, so nothing
        // would be removed and the last name would be added for ever.
        if (comma == std::string_view::npos) break;
        features.remove_prefix(comma + 1);
    }
    return names;
}

// Lets cpuReport() use one spelling for both forms of feature list; an empty vector becomes an
// empty array, which is later printed as "(none)".
Json listOf(const std::vector<std::string>& features) { return Json(features); }

}  // namespace

// The start-up check's own decision, which kestrive makes the same way from the same code: the
// kernels this program runs, why, and whether a request would get past the CPU.
Json cpuReport() {
    const auto linked = engine::linkedKernels();
    const auto handing = engine::handingOverKernels();
    Json report = {{"kernels", std::string(linked.name)},
                   {"engineBuiltFor", listOf(linked.needs)},
                   {"builtForButMissing", listOf(engine::featuresThisCpuLacks(linked.needs))},
                   {"answers", !engine::cpuLacksKernelFeatures}};
    // A name is present only when other kernels handed over to these. The key's presence is what
    // printInstallation() tests, so it must stay absent otherwise.
    if (!handing.name.empty())
        report["handedOverFrom"] = {{"kernels", std::string(handing.name)},
                                    {"builtFor", listOf(handing.needs)},
                                    {"builtForButMissing", listOf(engine::featuresThisCpuLacks(handing.needs))}};
    // Nothing of the kernels may run on a CPU that cannot run them, llama.cpp's own report included.
    if (!engine::cpuLacksKernelFeatures) report["engineSystemInfo"] = llama_print_system_info();
    return report;
}

// One name-window request through the kestrive beside us, as a host runs it: a process, the request
// on standard input, the reply line on standard output.
Json timeRequest(std::string_view request) {
    std::error_code error;
    const auto kestrive = engine::installedTreeRoot() / "bin" / "kestrive";
    Json report = {{"executable", kestrive.string()}, {"request", std::string(request)}};

    // In each pair, index 0 is the read end and 1 the write end: the request goes out through
    // input[1] and the reply comes back through output[0].
    int input[2];
    int output[2];
    // Close-on-exec keeps the child from inheriting this side's ends. If it held its own copy of
    // input[1], it would never see the end of its standard input. The copies dup2 makes on
    // descriptors 0 and 1 do not carry the flag, so those survive the exec.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        report["error"] = std::strerror(errno);
        return report;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The clock starts before the spawn and stops after the child is reaped, so the figure
    // includes process start and exit, not just the answer.
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    char* argv[] = {const_cast<char*>(kestrive.c_str()), nullptr};
    // posix_spawn returns its error number instead of setting errno, which is why the message
    // below is built from the return value.
    const int spawned = posix_spawn(&child, kestrive.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // While this process holds a write end of the output pipe, the read loop below can never reach
    // end of file, even after the child exits.
    close(output[1]);
    if (spawned != 0) {
        close(input[1]);
        close(output[0]);
        report["error"] = std::string("cannot start: ") + std::strerror(spawned);
        return report;
    }
    // A child that exits before reading its input would otherwise end this program with SIGPIPE at
    // the write. The setting lasts for the rest of the process; coming after the spawn, it does
    // not reach the child just started, since ignored signals stay ignored across exec.
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const auto written = write(input[1], request.data(), request.size());
    // Closing the write end is what tells the child that the request is complete.
    close(input[1]);
    std::string reply;
    char buffer[4096];
    // A read of 0 means the write end is closed everywhere, normally because the child is done. An
    // interrupted read is retried; another failure ends the loop with what has arrived so far.
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    close(output[0]);
    int status = 0;
    // Collects the child so no zombie is left, and fills in the status that tells a crash from a
    // quiet exit below.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    report["seconds"] = elapsed.count();
    // The reply is what precedes the first line feed; anything after it is dropped. Without one,
    // the partial text is still reported next to an error, such as "ended by signal 9" for a
    // killed child.
    if (const auto end = reply.find('\n'); end != std::string::npos) reply.resize(end);
    else report["error"] = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "no reply line";
    report["reply"] = reply;
    return report;
}

Json threadsReport() {
    Json report = {{"cores", engine::physicalCoreCount()}};
    // With no usable model only "cores" is reported, because the thread counts depend on the
    // model's size.
    if (const auto* model = engine::modelFile().model) {
        // What a request alone uses; requests at once share these cores out between them.
        const int cores = report["cores"].get<int>();
        // The second argument is how many tokens are processed together: one at a time while
        // generating, up to a full batch while reading the prompt.
        report["threads"] = engine::threadsWorthUsing(llama_model_size(model), 1, cores);
        report["promptThreads"] = engine::threadsWorthUsing(llama_model_size(model), engine::kBatchTokens, cores);
    }
    return report;
}

// Expects "version", "llamaCommit", "model", "cpu" and "cores" to be there, as they are read
// without a check. "advice", "threads" and "timing" are optional and tested first. Renaming a key
// in one of the report functions means changing it here too.
void printInstallation(const Json& report) {
    const auto& model = report["model"];
    std::printf("kestrive %s, llama.cpp %s\n", report["version"].get<std::string>().c_str(),
                report["llamaCommit"].get<std::string>().c_str());
    std::printf("\nmodel file      %s\n", model["path"].get<std::string>().c_str());
    if (!model["loadable"].get<bool>()) {
        std::printf("state           %s\n", model["state"].get<std::string>().c_str());
        if (model.contains("engineSays"))
            std::printf("llama.cpp says  %s\n", model["engineSays"].get<std::string>().c_str());
        if (model.contains("advice")) std::printf("what to do      %s\n", model["advice"].get<std::string>().c_str());
    } else {
        std::printf("state           %s\n", model["state"].get<std::string>().c_str());
        std::printf("load            %.2f s\n", model["loadSeconds"].get<double>());
        std::printf("architecture    %s (%s)\n", model["architecture"].get<std::string>().c_str(),
                    model["description"].get<std::string>().c_str());
        if (!model["name"].get<std::string>().empty())
            std::printf("name            %s\n", model["name"].get<std::string>().c_str());
        std::printf("parameters      %llu\n", model["parameters"].get<unsigned long long>());
        std::printf("size            %llu bytes\n", model["bytes"].get<unsigned long long>());
        std::printf("vocabulary      %d tokens\n", model["vocabulary"].get<int>());
        const int trained = model["trainingContext"].get<int>();
        // The warning appears only when the window is strictly larger: with a window of 4096, a
        // model trained on 2048 gets it and one trained on 4096 does not.
        const int window = model["requestContext"].get<int>();
        std::printf("trained context %d tokens (a request uses %d%s)\n", trained, window,
                    trained < window ? ": past what it was trained on, a long request's answers get worse" : "");
        const auto state = model.value("chatTemplateState", "none");
        std::printf("chat template   %s\n",
                    state == "recognised"
                        ? "recognised by llama.cpp: instructions and prompt go in the model's own turns"
                    : state == "unrecognised"
                        ? "warning: the model has one, but not one llama.cpp recognises: the plain layout is used, "
                          "and the tasks answer worse than in the model's own turns"
                        : "none: a base model, it seems; the tasks are written for instruction-tuned models, and "
                          "here the plain layout is used");
    }
    const auto list = [](const Json& names) {
        std::string text;
        for (const auto& name : names) text.append(text.empty() ? "" : " ").append(name.get<std::string>());
        return text.empty() ? std::string("(none)") : text;
    };
    const auto& cpu = report["cpu"];
    const auto kernels = cpu["kernels"].get<std::string>();
    if (!cpu["answers"].get<bool>()) {
        std::printf("\nkernels          none this CPU can run: kestrive answers model-unavailable-cpuNotSupported\n");
        std::printf("MISSING          %s, which the %s kernels need\n", list(cpu["builtForButMissing"]).c_str(),
                    kernels.c_str());
        // In the first case there is no older build left to turn to; in the second, a build that
        // could have taken over was not started.
        if (cpu.contains("handedOverFrom") || kernels == "portable")
            std::printf("                 (the portable kernels are the oldest build shipped: a CPU with AVX2, FMA "
                        "and F16C, Haswell and later, runs them)\n");
        else
            std::printf("                 (and libexec/kestrive/, where its portable build would take the request "
                        "over, holds none this program can start)\n");
    } else if (cpu.contains("handedOverFrom")) {
        // The missing features named here are those of the kernels that handed over, not of the
        // ones now running, which have their own list on the next line.
        const auto& from = cpu["handedOverFrom"];
        std::printf("\nkernels          %s, from libexec/kestrive/: this CPU lacks %s, which the %s kernels of bin/ "
                    "need, so kestrive hands every request to its %s build, as this program did\n",
                    kernels.c_str(), list(from["builtForButMissing"]).c_str(), from["kernels"].get<std::string>().c_str(),
                    kernels.c_str());
        std::printf("built for        %s\n", list(cpu["engineBuiltFor"]).c_str());
    } else {
        std::printf("\nkernels          %s, this program's own: this CPU has every feature they were built for\n",
                    kernels.c_str());
        std::printf("built for        %s\n", list(cpu["engineBuiltFor"]).c_str());
    }
    if (cpu.contains("engineSystemInfo"))
        std::printf("llama.cpp        %s\n", cpu["engineSystemInfo"].get<std::string>().c_str());
    std::printf("\ncores            %d (physical cores this process may run on; pin the process with "
                "taskset or a cpuset to choose them)\n",
                report["cores"].get<int>());
    if (report.contains("threads"))
        std::printf("threads          %d per token, %d for the prompt (a request alone; requests at once share the cores)\n",
                    report["threads"].get<int>(), report["promptThreads"].get<int>());
    if (report.contains("timing")) {
        const auto& timing = report["timing"];
        std::printf("\nname-window     ");
        // Each part is printed only if present. A failed start has no seconds or reply, just the
        // error in brackets, while a child that died midway shows its time, its partial reply and
        // the error.
        if (timing.contains("seconds")) std::printf(" %.2f s", timing["seconds"].get<double>());
        if (timing.contains("reply")) std::printf(", reply %s", timing["reply"].get<std::string>().c_str());
        if (timing.contains("error")) std::printf(" (%s)", timing["error"].get<std::string>().c_str());
        std::printf("\n");
    }
}

}  // namespace kestrive::info
