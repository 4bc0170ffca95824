/*
 * Ends a run by passing its finished line to the reply channel.
 */
#include "frame/process_exit.h"

#include "platform/reply_channel.h"

namespace kestrive {

void writeReplyLineAndExit(std::string_view line) { platform::writeLineOnceAndExit(line); }

}  // namespace kestrive
