#include "frame/request.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>

#include "platform/json_serialization.h"

namespace kestrive {

namespace {

// Whether standard input may be read again: it has data, its end, or an error for read to report.
bool waitForInput() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&input, 1, -1);
        if (ready > 0) return (input.revents & POLLNVAL) == 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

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
                // The host may hand us a non-blocking descriptor (its end of a pipe, a shared
                // socket) and write the request later: it is waited for, not taken for none.
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput()) continue;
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

std::optional<Request> decodeRequest(std::string_view bytes, std::span<const platform::KeptMember> readMembers) {
    auto json = readMembers.empty() ? platform::jsonObject(bytes) : platform::jsonObjectWith(bytes, readMembers);
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

namespace {

struct WholeNumber {
    std::int64_t value;
    bool exact;  // no fraction
};

// The whole part of a number kept as written (json_serialization.h), worked out on its digits;
// nothing when it lies outside the signed 64-bit range. `text` has JSON's number grammar.
std::optional<WholeNumber> wholeNumberOfText(std::string_view text) {
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto exponentAt = text.find_first_of("eE");
    std::int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
        auto written = text.substr(exponentAt + 1);
        const bool down = written.front() == '-';
        if (written.front() == '-' || written.front() == '+') written.remove_prefix(1);
        // Past a few million places every non-zero digit is far outside the range either way.
        for (const char digit : written) exponent = std::min<std::int64_t>(exponent * 10 + (digit - '0'), 1 << 24);
        if (down) exponent = -exponent;
        text = text.substr(0, exponentAt);
    }
    const auto point = text.find('.');
    const auto whole = text.substr(0, point);
    const auto fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digitAt = [&](std::size_t i) { return i < whole.size() ? whole[i] : fraction[i - whole.size()]; };
    const auto digits = static_cast<std::int64_t>(whole.size() + fraction.size());
    // Digits before the point, once the exponent has moved it.
    const auto wholeDigits = std::clamp<std::int64_t>(static_cast<std::int64_t>(whole.size()) + exponent, 0, 1 << 25);

    constexpr std::uint64_t kEdge = std::uint64_t(1) << 63;  // the magnitude of the range's far end
    std::uint64_t magnitude = 0;
    for (std::int64_t i = 0; i < wholeDigits; ++i) {
        const auto digit = i < digits ? static_cast<std::uint64_t>(digitAt(static_cast<std::size_t>(i)) - '0') : 0;
        if (magnitude > (kEdge - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (magnitude > kEdge - (negative ? 0 : 1)) return std::nullopt;
    bool exact = true;
    for (auto i = wholeDigits; i < digits; ++i) exact = exact && digitAt(static_cast<std::size_t>(i)) == '0';
    const auto value = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return WholeNumber{value, exact};
}

std::optional<WholeNumber> wholeNumber(const nlohmann::json& number) {
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        if (value > std::uint64_t(INT64_MAX)) return std::nullopt;
        return WholeNumber{std::int64_t(value), true};
    }
    if (number.is_number_integer()) return WholeNumber{number.get<std::int64_t>(), true};
    if (platform::isNumberText(number)) {
        const auto& bytes = number.get_binary();
        return wholeNumberOfText({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    if (!number.is_number_float()) return std::nullopt;
    // Doubles of magnitude 2^63 and beyond reach here only as far out of range: the reader keeps
    // the ones at the edge as written.
    const auto value = number.get<double>();
    if (!std::isfinite(value) || value <= -0x1p63 || value >= 0x1p63) return std::nullopt;
    return WholeNumber{std::int64_t(std::trunc(value)), std::trunc(value) == value};
}

}  // namespace

std::optional<std::int64_t> wholePart(const nlohmann::json& number) {
    const auto whole = wholeNumber(number);
    if (!whole) return std::nullopt;
    return whole->value;
}

std::optional<std::int64_t> exactInteger(const nlohmann::json& number) {
    const auto whole = wholeNumber(number);
    if (!whole || !whole->exact) return std::nullopt;
    return whole->value;
}

std::optional<std::string> stringMember(const Request& request, std::string_view key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace kestrive
