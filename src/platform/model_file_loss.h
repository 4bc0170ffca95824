#pragma once

namespace kestrive::platform {

// A model file truncated in place while a request reads it (replacing it is harmless: the
// old file stays mapped) takes the engine's memory away mid-read, and the next read of it raises
// SIGBUS deep inside the engine, where no error can be thrown. The process then writes the
// standing reply (reply_channel.h), the failure the run would report at that stage, and exits
// with status 0. Until a standing reply is set the signal keeps its default action.
//
// Installs the handler; a backend calls it before it maps a model file. Idempotent.
void guardModelFileMapping();

}  // namespace kestrive::platform
