// The backend of a build with no engine: the model is never there.

#include <stdexcept>

#include "platform/backend.h"

namespace kestrive::platform::backend {

bool isOperatingSystemAtLeast(const OperatingSystemVersion&) { return true; }

Availability availability() { return {"modelNotInstalled"}; }

std::size_t openSession(const std::vector<Tool>&, const std::string&) { throw std::runtime_error("no model installed"); }

std::string respondText(std::size_t, std::string_view, const GenerationOptions&) {
    throw std::runtime_error("no model installed");
}

nlohmann::ordered_json respondContent(std::size_t, std::string_view, const GenerationSchema&, bool,
                                      const GenerationOptions&) {
    throw std::runtime_error("no model installed");
}

}  // namespace kestrive::platform::backend
