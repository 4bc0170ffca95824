// kestrive-info: what the kestrive installed beside this executable would find and do. kestrive
// itself reads no command line, so everything a host developer or a package user needs to see
// lives here, on the program's own code: the model path, the load with its preflight, the prompt
// layout, the thread count, and a request run in-process as kestrive runs it.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "advice.h"
#include "explain.h"
#include "frame/version.h"
#include "installation.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "served_run.h"
#include "service_report.h"
#include "speed.h"

namespace {

using Json = nlohmann::ordered_json;
namespace engine = kestrive::platform::llama;

// Sent to standard output by --help and to standard error by usageError. The exit statuses named
// at its end are the ones main returns, so the text and the return statements have to change
// together.
constexpr const char* kUsage =
    "usage: kestrive-info [MODEL.gguf] [--json] [--time | --explain [--no-drafts] | --speed]\n"
    "       kestrive-info --stop-service | --help | --version\n"
    "\n"
    "Checks what the kestrive installed beside this program would find: the model at\n"
    "../share/kestrive/model.gguf, or MODEL.gguf at any path before it is installed.\n"
    "\n"
    "  --json      one JSON object instead of the report for people\n"
    "  --time      also run one name-window request through the kestrive beside this program\n"
    "  --explain   read a request on standard input and run it here as kestrive would, showing\n"
    "              each check, the prompt, the times, the reply's tokens and why it ended\n"
    "  --no-drafts with --explain: one sampled token per model step, to compare against drafts\n"
    "  --speed     measure this machine with the model and print each task's expected time\n"
    "  --stop-service  stop the model service that keeps the installed model loaded, if one runs\n"
    "\n"
    "Exit status: 0 when a request could run (with --explain: when its reply is ok), 1 when not,\n"
    "2 on a bad argument. See kestrive-info(1).\n";

// Returns the exit status itself, so main can refuse an argument in one statement. The 2 keeps a
// mistyped command apart from 1, which means that a request could not run or its reply was not ok.
int usageError(const std::string& why) {
    std::fprintf(stderr, "kestrive-info: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

// Works in two stages: the arguments are read and checked in full, then one of two paths runs.
// --explain builds its own object and returns from its block; the other modes share the
// installation report and add their sections to it.
int main(int argc, char** argv) {
    bool json = false;
    bool noDrafts = false;
    // Mode::report doubles as "no mode option seen yet", which is what choose tests for.
    enum class Mode { report, time, explain, speed } mode = Mode::report;
    std::string model;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Tells whether the mode was still open or is merely repeated. With "--time --time" both
        // calls return true; with "--time --speed" the second returns false, its branch below is
        // not taken, and the chain goes on to the message about one at a time.
        const auto choose = [&mode](Mode chosen) {
            const bool free = mode == Mode::report || mode == chosen;
            mode = chosen;
            return free;
        };
        // This option, --version and --stop-service act as soon as the loop reaches them, so what
        // follows is not looked at: "--help --bogus" prints the usage and exits 0, while "--bogus
        // --help" exits 2.
        if (argument == "--help") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (argument == "--version") {
            std::printf("kestrive-info %s, llama.cpp %s\n", kestrive::kVersion, kestrive::kLlamaCommit);
            return 0;
        }
        // Exits 0 whether or not a service was running: both leave the caller with what was asked
        // for, and the printed line tells them apart.
        if (argument == "--stop-service") {
            const bool running = kestrive::info::stopService();
            std::printf("%s\n", running ? "the model service was asked to stop: it ends once its reply in hand is done"
                                        : "no model service was running for the installed model");
            return 0;
        }
        // The order of this chain matters. The empty bodies consume a mode option that choose
        // accepted; a refused one reaches the test of the three names, which has to stand before
        // the unknown-option test or it would be reported as unknown. A lone "-" has size 1 and so
        // counts as a model path.
        if (argument == "--json") json = true;
        else if (argument == "--no-drafts") noDrafts = true;
        else if (argument == "--time" && choose(Mode::time)) {}
        else if (argument == "--explain" && choose(Mode::explain)) {}
        else if (argument == "--speed" && choose(Mode::speed)) {}
        else if (argument == "--time" || argument == "--explain" || argument == "--speed")
            return usageError("--time, --explain and --speed go one at a time");
        else if (argument.size() > 1 && argument.starts_with("-"))
            return usageError("unknown option " + std::string(argument));
        else if (!model.empty()) return usageError("one model file at a time");
        else model = argument;
    }
    // Checked after the loop because the options may come in either order: "--no-drafts --explain"
    // is as good as the reverse.
    if (noDrafts && mode != Mode::explain) return usageError("--no-drafts goes with --explain");
    // --time starts the installed kestrive, which reads only its own model.
    if (!model.empty() && mode == Mode::time) return usageError("--time runs the installed model; leave out MODEL.gguf");

    std::filesystem::path path = engine::installedModelPath();
    // loadModel takes no path, so a model named on the command line has to be registered here,
    // before anything loads one. If the path cannot be made absolute it is used as typed, and a
    // bad one then shows up in the report instead of as an exception here.
    if (!model.empty()) {
        std::error_code error;
        const auto absolute = std::filesystem::absolute(model, error);
        path = error ? std::filesystem::path(model) : absolute;
        engine::useModelFileForTesting(path);
    }

    if (mode == Mode::explain) {
        // The settings have to be in place before explainRequest generates; changing them
        // afterwards would not affect the run being explained.
        if (noDrafts) {
            engine::GenerationSettings oneTokenSteps;
            oneTokenSteps.drafts = engine::DraftRule{0, 0, 0};
            engine::useGenerationSettings(oneTokenSteps);
        }
        std::string request;
        // The request text is handed back through the pointer because standard input can be read
        // just once, and servedRun below needs the same bytes for its comparison.
        auto explanation = kestrive::info::explainRequest(path, &request);
        // This run is watched from inside, so it ran here. With the installed model, the request
        // then goes through the installed kestrive too, which asks the service as it always does.
        const bool generated = explanation.contains("generation") && explanation.contains("prompt") &&
                               explanation["prompt"].value("tokens", -1LL) >= 0;
        // An empty model means the installed one is in use. With another file the installed
        // kestrive would answer from a different model, so neither the service nor a second reply
        // would say anything about this run. A request refused before its prompt was tokenized has
        // no token count, falls back to -1 and is not run again.
        if (model.empty()) {
            explanation["service"] = kestrive::info::serviceReport();
            if (generated)
                explanation["served"] = kestrive::info::servedRun(request, explanation["reply"].get<std::string>(),
                                                                  explanation["prompt"]["tokens"].get<long long>());
        }
        if (json) std::printf("%s\n", explanation.dump().c_str());
        else {
            kestrive::info::printExplanation(explanation);
            if (explanation.contains("service")) kestrive::info::printService(explanation["service"]);
            if (explanation.contains("served")) kestrive::info::printServedRun(explanation["served"]);
        }
        // The status follows the reply of the run in this process; how the second run was served
        // does not change it.
        return explanation["ok"].get<bool>() ? 0 : 1;
    }

    // An ordered_json keeps keys in the order they are inserted, so the order of the statements
    // below is the order of the --json output.
    Json report = {{"version", std::string(kestrive::kVersion)}, {"llamaCommit", std::string(kestrive::kLlamaCommit)}};
    const auto load = kestrive::info::loadModel();
    report["model"] = kestrive::info::modelReport(path, load);
    report["cpu"] = kestrive::info::cpuReport();
    // Merged into the top level, not nested under a key of its own. It comes after loadModel
    // because the thread count of a request is known only with a model loaded.
    report.update(kestrive::info::threadsReport());
    // Both halves are needed: a model that loads on a CPU whose check says no still gives exit
    // status 1. The reason read just below is there only for a model that does not load.
    const bool usable = report["model"]["loadable"].get<bool>() && report["cpu"]["answers"].get<bool>();
    if (!report["model"]["loadable"].get<bool>())
        report["model"]["advice"] =
            kestrive::info::modelAdviceFor(report["model"]["reason"].get<std::string>(), path, engine::installedModelPath());
    // Not held back by usable, unlike --speed on the next line: the request runs in a separate
    // kestrive process, while measureSpeed works with the model loaded here.
    if (mode == Mode::time) report["timing"] = kestrive::info::timeRequest();
    if (mode == Mode::speed && usable) report["speed"] = kestrive::info::measureSpeed(load);
    // Asked to measure, it says why it did not, in the report's own words.
    if (mode == Mode::speed && !usable)
        report["speedNotMeasured"] = std::string(report["cpu"]["answers"].get<bool>()
                                                      ? "there is no model that loads to measure with: "
                                                      : "this CPU cannot run the engine's kernels: ") +
                                     report["model"]["advice"].get<std::string>();
    // Asked after the requests above, so that it shows the service they left: the one --time's
    // request started or was served by.
    if (model.empty()) report["service"] = kestrive::info::serviceReport();

    // With --json the object is the sole output, on one line, so a program can parse standard
    // output whole.
    if (json) std::printf("%s\n", report.dump().c_str());
    else {
        kestrive::info::printInstallation(report);
        if (report.contains("service")) kestrive::info::printService(report["service"]);
        if (report.contains("speed")) kestrive::info::printSpeed(report["speed"]);
        if (report.contains("speedNotMeasured"))
            std::printf("\nspeed            not measured: %s\n", report["speedNotMeasured"].get<std::string>().c_str());
    }
    // Timing and speed results do not count here: a failed --time request leaves the status at 0
    // if the model loads and the CPU check passes.
    return usable ? 0 : 1;
}
