// libFuzzer target over the whole entry, in-process, on the scripted platform. The
// process-ending writer is replaced so one run's reply comes back here as a value.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/entry.h"
#include "frame/process_exit.h"

namespace {

struct ReplyWritten {
    std::string line;
};

}  // namespace

namespace kestrive {

void writeReplyLineAndExit(std::string_view line) { throw ReplyWritten{std::string(line)}; }

}  // namespace kestrive

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A content reply that fits the name-window record and fails construction of the others.
    const auto script = std::string("/tmp/kestrive-fuzz-script.json");
    std::ofstream(script) << R"({"reply":{"content":{"name":"Fixing tests","category":"development"}}})";
    setenv("KESTRIVE_SCRIPT", script.c_str(), 1);
    unsetenv("KESTRIVE_TRANSCRIPT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string line;
    try {
        kestrive::runEntry(std::string(input));
    } catch (const ReplyWritten& written) {
        line = written.line;
    }
    // Exactly one line, and it is a JSON object with a status.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    const auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("status")) std::abort();
    return 0;
}
