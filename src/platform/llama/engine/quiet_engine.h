#pragma once

#include <string>

namespace kestrive::platform::llama {

// Sends llama.cpp's and ggml's log lines nowhere, and keeps ggml's last words on an assertion
// from reaching standard error: the host reads our standard streams, and the product writes
// nothing but its reply line. Idempotent; called before anything else touches the engine.
void quietEngine();

// For kestrive-info, which must say why a model does not load: from now on llama.cpp's and ggml's
// log lines are appended to `*into` instead of dropped (null drops them again). The product never
// calls this.
void collectEngineLog(std::string* into);

// Standard error pointed at /dev/null for the guard's lifetime, around the few llama.cpp calls
// that print there directly instead of through the log callback (a grammar it cannot parse).
class StandardErrorMuted {
public:
    StandardErrorMuted();
    ~StandardErrorMuted();
    StandardErrorMuted(const StandardErrorMuted&) = delete;
    StandardErrorMuted& operator=(const StandardErrorMuted&) = delete;

private:
    int saved_;
};

}  // namespace kestrive::platform::llama
