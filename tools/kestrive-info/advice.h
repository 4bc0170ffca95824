#pragma once

#include <string>
#include <string_view>

namespace kestrive::info {

// What a host can do about a reply with this reason code: the same advice as the README's.
std::string adviceFor(std::string_view reason);

}  // namespace kestrive::info
