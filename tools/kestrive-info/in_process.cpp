#include "in_process.h"

#include "frame/entry.h"
#include "frame/process_exit.h"
#include "frame/reply.h"

namespace kestrive {
namespace {

struct WrittenLine {
    std::string line;
};

}  // namespace

// kestrive-info links the program's code without its process ending (frame/process_exit.cpp):
// every way a run ends reaches this, and the line travels back up to replyLineOf.
void writeReplyLineAndExit(std::string_view line) { throw WrittenLine{std::string(line)}; }

namespace info {

std::string replyLineOf(std::optional<std::string> bytes) {
    // As a fresh process starts: several requests may run here one after another.
    setFallbackReason("no-input");
    task.clear();
    try {
        try {
            runEntry(std::move(bytes));
        } catch (const WrittenLine&) {
            throw;
        } catch (...) {
            // What kestrive's main does with a failure that reaches the top.
            emitFallback();
        }
    } catch (const WrittenLine& written) {
        return written.line;
    }
}

}  // namespace info
}  // namespace kestrive
