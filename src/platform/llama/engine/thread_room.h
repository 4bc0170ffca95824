#pragma once

namespace kestrive::platform::llama {

// How many of `wanted` more threads this process can start now, all at once: a process limit
// (ulimit -u) or an address-space limit too tight for their stacks may allow fewer, or none.
// ggml asserts, ending the process, when a thread of its pool cannot be made; a pool no larger
// than this answers instead. Where a limit could bind, each thread is started, then ended, before
// this returns.
int threadsThatCanStart(int wanted);

}  // namespace kestrive::platform::llama
