#include "frame/request.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unistd.h>

#include "platform/huge_page_heap.h"
#include "platform/json_serialization.h"

namespace kestrive {

namespace {

// From this size on, a request's tree is large enough for page faults to dominate its decoding.
constexpr std::size_t kLargeRequestBytes = std::size_t(1) << 20;
constexpr std::size_t kMostReserved = std::size_t(1) << 30;

// Everything up to end of file; nothing when the read itself fails.
std::optional<std::string> readStandardInput() {
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0) return bytes;
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

std::optional<Request> readSummary() {
    const auto bytes = readStandardInput();
    if (!bytes) return std::nullopt;
    // The decoded tree and the text written back from it take about ten times the bytes read.
    if (bytes->size() >= kLargeRequestBytes) platform::reserveHugePageHeap(std::min(16 * bytes->size(), kMostReserved));
    return decodeRequest(*bytes);
}

std::optional<Request> decodeRequest(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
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
    const auto value = number.get<double>();
    if (!std::isfinite(value) || value < -0x1p63 || value >= 0x1p63) return std::nullopt;
    return std::int64_t(std::trunc(value));
}

std::optional<std::string> stringMember(const Request& request, std::string_view key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace kestrive
