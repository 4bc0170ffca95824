#pragma once

#include <string_view>

namespace kestrive::platform {

// A model file truncated in place while a request reads it (replacing it is harmless: the
// old file stays mapped) takes the engine's memory away mid-read, and the next read of it raises
// SIGBUS deep inside the engine, where no error can be thrown. The process then writes `line`,
// made in advance by the caller as the reply it gives for a failed request, and exits with
// status 0. Until a line is set the signal keeps its default action.
void setReplyOnModelFileLoss(std::string_view line);

// Installs the handler; a backend calls it before it maps a model file. Idempotent.
void guardModelFileMapping();

}  // namespace kestrive::platform
