#pragma once

#include <chrono>

namespace kestrive::platform::llama::service {

// How long a kestrive waits on the service before it generates in-process instead.
// A started service must load the model within this (a 0.5B model loads in under a second here).
constexpr auto kStartWithin = std::chrono::seconds(20);
// For the service's hello, and for its whole reading of a request once it has said hello.
constexpr auto kAnswerWithin = std::chrono::seconds(3);
// Between two model steps: a prompt batch of 512 tokens of a 0.5B model takes 1 to 5 s on a few
// cores, so a service stopped (SIGSTOP) or stuck is left after this.
constexpr auto kProgressWithin = std::chrono::seconds(15);

// A request that finds the service busy with a reply of a capped task waits its turn when that
// looks to come within this, instead of loading the model in its own process (0.3 to 1 s for a
// 0.5B model, and each copy of its memory) and decoding on the cores the service holds: four
// warm arbitrate replies one after another take less than four requests generating at once.
constexpr auto kQueueWithin = std::chrono::milliseconds(1500);
constexpr int kMostQueued = 7;
// How long past its turn's estimate a waiting kestrive gives the service, before it generates
// in-process after all.
constexpr auto kTurnMargin = std::chrono::milliseconds(500);

// A service with nothing to do ends after this long (Ollama keeps a model five minutes too): a
// host's requests come in bursts, and between bursts the memory goes back to the user.
constexpr auto kIdleFor = std::chrono::minutes(5);

// What the requests of a burst freed goes back to the system once none has come for this long,
// not after each: given back, the next batch's context (8 cache streams, 192 MiB for a 0.5B
// model, 377 MiB for a 135M one with its 30 layers) had its pages faulted in again, which took
// 0.27 to 0.45 s on about every other request with another service beside it, where the memory
// kept made the context in 7 ms.
constexpr auto kGiveBackAfter = std::chrono::seconds(10);

}  // namespace kestrive::platform::llama::service
