#include "frame/request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <new>

#include "platform/json_serialization.h"

namespace kestrive {

std::optional<std::string> readStandardInput() {
    // Off the stack: the host may start us with a small one.
    static char buffer[1 << 16];
    try {
        std::string bytes;
        // A file's size is known ahead: one allocation instead of a doubling series.
        struct stat status {};
        if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
            bytes.reserve(static_cast<std::size_t>(status.st_size));
        for (;;) {
            const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count == 0) return bytes;
            if (count < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

std::optional<Request> decodeRequest(std::string_view bytes) {
    auto json = platform::jsonObject(bytes);
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

std::optional<std::int64_t> wholePart(const nlohmann::json& number) {
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        if (value > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(value);
    }
    if (number.is_number_integer()) return number.get<std::int64_t>();
    if (!number.is_number_float()) return std::nullopt;
    // A double of magnitude 2^63 stands for written values on both sides of the range's
    // edge (-9223372036854775809 reads as -2^63): refused on both signs alike. Integers
    // written exactly reach here as integers, so -9223372036854775808 itself passes.
    const auto value = number.get<double>();
    if (!std::isfinite(value) || value <= -0x1p63 || value >= 0x1p63) return std::nullopt;
    return std::int64_t(std::trunc(value));
}

std::optional<std::string> stringMember(const Request& request, std::string_view key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace kestrive
