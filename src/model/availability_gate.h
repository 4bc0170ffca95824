#pragma once

#include <exception>
#include <string>

namespace kestrive {

// Returns only when the system model can be used; otherwise ends the run with
// "model-unavailable-" and the platform's reason.
void requireAvailableModel();

// The reason code for a failed generation.
std::string unavailableReason(std::exception_ptr failure);

}  // namespace kestrive
