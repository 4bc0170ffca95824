// libFuzzer target over the whole entry, in-process, on a platform of its own whose answer
// the input's first byte chooses; the rest of the input is the request. The process-ending
// writer is replaced so one run's reply comes back here as a value.
//
// Each input is also read by the outline, which must agree with the tree: the same inputs
// refused, never more length than the tree writes back, the same task.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/entry.h"
#include "frame/process_exit.h"
#include "frame/reply.h"
#include "frame/request_outline.h"
#include "fuzz/fuzz_backend.h"
#include "platform/json_serialization.h"

namespace {

struct ReplyWritten {
    std::string line;
};

void checkOutlineAgreesWithTree(std::string_view request) {
    using namespace kestrive::platform;
    const auto tree = jsonObject(request);
    const auto outline = jsonOutline(request, "task");
    if (tree.has_value() != outline.has_value()) std::abort();
    if (!tree) return;
    if (outline->isObject != tree->is_object()) std::abort();
    const auto written = jsonData(*tree);
    if (!written || outline->compactBytesAtLeast > written->size()) std::abort();
    const auto task = tree->is_object() ? tree->find("task") : tree->end();
    const bool isString = task != tree->end() && task->is_string();
    if (isString != outline->stringMember.has_value()) std::abort();
    if (isString && *outline->stringMember != task->get<std::string>()) std::abort();
}

// The request outline (frame/request_outline.h) against the tree path's own answer: a request that
// the tree path refuses as bad-request is one the outline says fails its checks, and no other is;
// a prompt the platform is asked for is no shorter than the outline's count. The fuzz build takes
// the outline's path from a few KiB on (KESTRIVE_LARGE_REQUEST_BYTES), so inputs reach both.
void checkRequestOutlineAgreesWithRun(std::string_view request, const std::string& line) {
    const auto outline = kestrive::outlineRequest(request);
    const auto reply = nlohmann::json::parse(line, nullptr, false);
    const auto reason = reply.value("reason", "");
    if (!outline) {
        if (reason != "no-input") std::abort();
        return;
    }
    if (reason == "no-input" || reason == "os-below-macos-26") return;
    if ((reason == "bad-request") == outline->passesChecks) std::abort();
    const auto asked = kestrive::fuzz::lastPrompt.size();
    if (asked > 0 && outline->promptBytesAtLeast > asked) std::abort();
}

}  // namespace

namespace kestrive {

void writeReplyLineAndExit(std::string_view line) { throw ReplyWritten{std::string(line)}; }

}  // namespace kestrive

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using kestrive::fuzz::Outcome;
    kestrive::fuzz::outcome = static_cast<Outcome>(data[0] % static_cast<std::uint8_t>(Outcome::count));
    const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
    checkOutlineAgreesWithTree(request);

    kestrive::setFallbackReason("no-input");
    kestrive::fuzz::lastPrompt.clear();
    std::string line;
    try {
        kestrive::runEntry(std::string(request));
    } catch (const ReplyWritten& written) {
        line = written.line;
    }
    // Exactly one line, and it is a JSON object with a status.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    const auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("status")) std::abort();
    if (request.size() < KESTRIVE_LARGE_REQUEST_BYTES) checkRequestOutlineAgreesWithRun(request, line);
    return 0;
}
