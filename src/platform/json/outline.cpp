/*
 * Measures JSON text as it would be written compactly, without building a tree: the scanner drives
 * a length-counting handler, whose results count only after a complete scan.
 */
#include "platform/json_serialization.h"

#include <optional>
#include <string_view>
#include <utility>

#include "platform/json/compact_length.h"
#include "platform/json/scanner.h"

namespace kestrive::platform {

std::optional<JsonOutline> jsonOutline(std::string_view bytes, std::string_view stringMemberKey) {
    json::CompactLength length(stringMemberKey);
    if (!json::JsonScanner(bytes, length).scan()) return std::nullopt;
    return JsonOutline{length.total, length.isObject, std::move(length.stringMember)};
}

}  // namespace kestrive::platform
