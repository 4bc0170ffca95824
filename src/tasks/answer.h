/*
 * Declares the task that answers in free text and never returns.
 */
#pragma once

#include <string>
#include <string_view>

namespace kestrive {

extern const std::string_view answerInstructions;

[[noreturn]] void runAnswer(const std::string& prompt, const std::string& evidence);

}  // namespace kestrive
