#include "wording.h"

#include <cstdio>
#include <string_view>

namespace kestrive::info {

std::string counted(long long count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string readableCount(std::uint64_t count) {
    constexpr struct {
        double size;
        const char* suffix;
    } kUnits[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
    for (const auto& unit : kUnits) {
        // From 0.9995 of a unit, three figures round to 1 of it: 999,600 is 1M, not 1e+03K.
        if (count < unit.size * 0.9995) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%.3g%s", count / unit.size, unit.suffix);
        return text;
    }
    return std::to_string(count);
}

std::string modelDescription(const std::string& engineSays, std::uint64_t parameters) {
    std::string description = engineSays;
    const auto unknown = description.find("?B");
    if (unknown == std::string::npos) return description;
    // llama.cpp's "(guessed)" after the size belongs to the file type that follows it, guessed
    // from the tensors of a file that does not name one: said after it, where it reads as that.
    constexpr std::string_view guessed = " (guessed)";
    if (description.compare(unknown + 2, guessed.size(), guessed) == 0) {
        description.erase(unknown + 2, guessed.size());
        description += ", file type guessed";
    }
    return description.replace(unknown, 2, readableCount(parameters));
}

}  // namespace kestrive::info
