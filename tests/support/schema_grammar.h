#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrive::platform::llama {

// Converts a record's JSON schema into a GBNF grammar (llama.cpp's format, start rule `root`) that
// admits exactly the record as JSON: every property present and in declaration order, no other
// properties, and between tokens the whitespace the record matcher admits (one space, or a line feed
// and an indent of up to four spaces a level). Only the schema forms our records produce are understood
// (object, string, integer, array with optional maxItems); any other schema throws
// std::invalid_argument, so an unsupported record fails loudly instead of being guided loosely.
std::string grammarFromSchema(const nlohmann::ordered_json& schema);

}  // namespace kestrive::platform::llama
