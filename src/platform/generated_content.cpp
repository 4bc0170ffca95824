/*
 * Holds generated JSON and reads it strictly: a value of the wrong kind raises ContentReadError
 * and is not converted.
 */
#include "platform/generated_content.h"

#include <limits>

namespace kestrive::platform {

GenerationID::GenerationID() {
    static std::uint64_t next = 0;
    value = ++next;
}

GeneratedContent::GeneratedContent(const std::vector<std::pair<std::string, GeneratedContent>>& properties,
                                   std::optional<GenerationID> id)
    : json_(nlohmann::ordered_json::object()), id_(id) {
    for (const auto& [name, value] : properties) json_[name] = value.json();
}

// The pointer refers into json_, so it must not outlive this object. Null means a missing
// property.
const nlohmann::ordered_json* GeneratedContent::member(std::string_view property) const {
    if (!json_.is_object()) throw ContentReadError("expected an object");
    const auto found = json_.find(property);
    return found == json_.end() ? nullptr : &*found;
}

std::int64_t ContentConversion<std::int64_t>::from(const GeneratedContent& content) {
    const auto& json = content.json();
    // is_number_integer is also true for unsigned values, which need the range check below:
    // 9223372036854775807 passes, one more throws. Floats are refused, even 3.0.
    if (json.is_number_integer() && !json.is_number_unsigned()) return json.get<std::int64_t>();
    if (json.is_number_unsigned() && json.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return json.get<std::int64_t>();
    throw ContentReadError("expected a 64-bit integer");
}

}  // namespace kestrive::platform
