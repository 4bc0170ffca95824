/*
 * Asks the model service one question over its local socket and turns the answer into JSON, then
 * into text for people. serviceReport and stopService both go through ask, differing in the
 * question and in how much of the answer they keep. ask gives back an object with "running" set on
 * each of its paths, and that field is what stopService, printService and the callers read first.
 * When nothing is running, a "why" sentence goes with it.
 */
#include "service_report.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/llama/model_file/model_file.h"
#include "platform/llama/service/protocol.h"

namespace kestrive::info {
namespace {

using Json = nlohmann::ordered_json;
namespace engine = kestrive::platform::llama;
namespace service = kestrive::platform::llama::service;

// The service's answer to `ask`, or why there is none.
Json ask(const char* question) {
    // The service of this tree's build and model at this process's priority: the one a kestrive
    // started as this one is would be served by.
    const auto identity = service::serviceIdentity();
    // The identity depends on the installed model file, so without one there is no service to look
    // for.
    if (!identity) return {{"running", false}, {"why", "no model file is installed, so no service serves one"}};
    const int folder = service::openPrivatePlace();
    if (folder < 0) return {{"running", false}, {"why", "there is no private folder of this user's in /tmp for one"}};
    // Stands as the answer if the connection below fails; a connection that succeeds replaces it
    // in each of the three branches.
    Json report = {{"running", false}, {"why", "none runs for this model file: the next request starts one"}};
    const int socket = service::connectToService(folder, *identity);
    if (socket >= 0) {
        // One deadline covers both the write and the read, so a silent peer costs about 5 seconds
        // in total and not 5 for each step.
        const auto deadline = service::Clock::now() + std::chrono::seconds(5);
        const auto hello = nlohmann::json{{"service", identity->text()}, {"ask", question}}.dump();
        // If the hello cannot be written, the read is skipped and the empty answer ends in the
        // last branch. The limit passed to the read is 65536 bytes.
        const auto answer = service::writeFrame(socket, service::Frame::hello, hello, deadline)
                                ? service::readFrame(socket, deadline, 1 << 16)
                                : std::nullopt;
        if (answer && answer->type == service::Frame::ready) {
            // With exceptions turned off, malformed text parses to a discarded value, which is not
            // an object and is replaced by an empty one. The service is then still reported as
            // running, with its details falling back to the defaults in printService.
            report = Json::parse(answer->payload, nullptr, false);
            if (!report.is_object()) report = Json::object();
            report["running"] = true;
        } else if (answer && (answer->type == service::Frame::busy || answer->type == service::Frame::wait)) {
            // Both frames show that a service is there but hold none of its figures, so readers
            // must not expect a pid or a count beside "busy".
            report = {{"running", true}, {"busy", true}};
        } else {
            report = {{"running", false}, {"why", "something holds its socket but does not answer as the service does"}};
        }
    }
    // The socket may be negative here, when no connection was made; the folder descriptor is
    // valid, since a failure to open it returned earlier.
    if (socket >= 0) ::close(socket);
    ::close(folder);
    return report;
}

}  // namespace

Json serviceReport() { return ask("status"); }

// Takes the running flag from ask, which is also true when the answer was busy or wait.
bool stopService() { return ask("stop")["running"].get<bool>(); }

// Handles the three shapes ask can return: not running with a reason, busy without figures, and
// the full account. The first two return early, and fields missing from the third print as zero.
void printService(const Json& report) {
    if (!report.value("running", false)) {
        std::printf("\nservice          not running: %s\n", report.value("why", "").c_str());
        return;
    }
    if (report.value("busy", false)) {
        std::printf("\nservice          running, busy with a reply (asked again when idle, it says more)\n");
        return;
    }
    // Seconds since the epoch, shown in the local time zone of whoever runs the tool.
    const std::time_t since = report.value("since", 0);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&since));
    const auto served = report.value("served", 0ull);
    std::printf("\nservice          running (pid %d) since %s, %llu %s served, ends after %lld s more "
                "without one\n",
                report.value("pid", 0), when, served, served == 1 ? "request" : "requests",
                report.value("idleSecondsLeft", 0ll));
    // The line is left out when the field is missing or zero, as with an idle service.
    if (const auto replying = report.value("replying", 0ull); replying > 0)
        std::printf("                 generating %llu %s now\n", replying, replying == 1 ? "reply" : "replies together");
    // 1 << 20 is the number of bytes in a MiB, and the 0.0 defaults keep the division in floating
    // point: 52953088 bytes print as 50.5.
    std::printf("                 %.1f MiB resident (the model's pages are shared with the page cache); "
                "%d task %s kept warm in %.1f MiB\n",
                report.value("residentBytes", 0.0) / (1 << 20), report.value("warmOpenings", 0),
                report.value("warmOpenings", 0) == 1 ? "opening" : "openings", report.value("warmBytes", 0.0) / (1 << 20));
    // The list is optional, and a value that is not an array is passed over. An array of 0, 2 and
    // 5 is joined to "0 2 5", with the space added before each entry but the first.
    if (report.contains("cpus") && report["cpus"].is_array()) {
        std::string cpus;
        for (const auto& cpu : report["cpus"]) {
            // Appended, not `separator + cpu.dump()`: GCC 12 warns -Wrestrict (wrongly) on that
            // operator+, which inserts the literal into the front of the new string.
            if (!cpus.empty()) cpus.push_back(' ');
            cpus += cpu.dump();
        }
        // Each reply decodes on the CPUs of the kestrive that asked for it; these are the last one's.
        std::printf("                 on CPUs %s (those of the last request's kestrive)\n", cpus.c_str());
    }
}

}  // namespace kestrive::info
