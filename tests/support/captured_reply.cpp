/*
 * Throws the reply line as a copy, so it outlives the caller's view.
 */
#include "support/captured_reply.h"

#include "frame/process_exit.h"

namespace kestrive {

void writeReplyLineAndExit(std::string_view line) { throw testing::CapturedReply{std::string(line)}; }

}  // namespace kestrive
