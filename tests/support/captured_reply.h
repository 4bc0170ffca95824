#pragma once

// In unit tests the process-ending writer throws the line it would have written, so a
// reply writer can be called and checked in-process.

#include <string>

namespace kestrive::testing {

struct CapturedReply {
    std::string line;
};

}  // namespace kestrive::testing
