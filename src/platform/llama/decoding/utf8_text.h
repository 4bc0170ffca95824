#pragma once

#include <string>
#include <string_view>

namespace kestrive::platform::llama {

// The valid UTF-8 in `bytes`: token pieces are raw bytes, and a reply can stop (at the cap, at
// the window) between the bytes of one character, or the model can emit bytes that never form
// one. Invalid bytes and an incomplete tail are dropped; every well-formed character is kept.
std::string validUtf8(std::string_view bytes);

}  // namespace kestrive::platform::llama
