#include "platform/llama/service/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/llama/engine/core_leases.h"

namespace kestrive::platform::llama::service {
namespace {

using Json = nlohmann::json;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool waitFor(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd wanted{socket, events, 0};
        const int ready = ::poll(&wanted, 1, millisecondsUntil(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool writeAll(int socket, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const auto written = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socket, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

bool readAll(int socket, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const auto got = ::recv(socket, data, size, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socket, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

bool knownFrame(char type) {
    for (const char known : {'H', 'Y', 'B', 'W', 'Q', 'P', 'R'})
        if (type == known) return true;
    return false;
}

Json schemaJson(const GenerationSchema& schema);

Json typeJson(const ValueType& type) {
    switch (type.kind) {
    case ValueType::Kind::string: return "string";
    case ValueType::Kind::integer: return "integer";
    case ValueType::Kind::array: return Json{{"array", typeJson(*type.element)}};
    case ValueType::Kind::object: return Json{{"object", schemaJson(*type.schema)}};
    }
    return nullptr;
}

Json schemaJson(const GenerationSchema& schema) {
    Json properties = Json::array();
    for (const auto& property : schema.properties) {
        Json guides = Json::array();
        for (const auto& guide : property.guides) guides.push_back(guide.maximumCount);
        properties.push_back({{"name", property.name},
                              {"description", property.description ? Json(*property.description) : Json()},
                              {"type", typeJson(property.type)},
                              {"maximumCounts", guides}});
    }
    return {{"type", schema.type},
            {"description", schema.description ? Json(*schema.description) : Json()},
            {"properties", properties}};
}

std::optional<std::string> optionalText(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// Throws nlohmann's exceptions on a malformed form; the caller turns them into nothing.
GenerationSchema schemaOf(const Json& json, int depth);

ValueType typeOf(const Json& json, int depth) {
    if (depth > 64) throw std::runtime_error("records nested too deep");
    if (json == "string") return ValueType::string();
    if (json == "integer") return ValueType::integer();
    if (json.is_object() && json.contains("array")) return ValueType::arrayOf(typeOf(json.at("array"), depth + 1));
    return ValueType::object(schemaOf(json.at("object"), depth + 1));
}

GenerationSchema schemaOf(const Json& json, int depth) {
    GenerationSchema schema;
    schema.type = json.at("type").get<std::string>();
    schema.description = optionalText(json.at("description"));
    for (const auto& property : json.at("properties")) {
        GenerationSchema::Property read{property.at("name").get<std::string>(),
                                        optionalText(property.at("description")),
                                        typeOf(property.at("type"), depth + 1),
                                        {}};
        for (const auto& count : property.at("maximumCounts")) read.guides.push_back({count.get<std::size_t>()});
        schema.properties.push_back(std::move(read));
    }
    return schema;
}

}  // namespace

std::string ModelIdentity::text() const {
    char text[128];
    std::snprintf(text, sizeof text, "%llx-%llx-%llx-%llx.%llx", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(modifiedSeconds), static_cast<unsigned long long>(modifiedNanoseconds));
    return text;
}

std::optional<ModelIdentity> identityOf(const std::filesystem::path& model) {
    struct stat file {};
    if (model.empty() || ::stat(model.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
    return ModelIdentity{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
                         static_cast<std::uint64_t>(file.st_size), file.st_mtim.tv_sec, file.st_mtim.tv_nsec};
}

int openPrivatePlace() {
    const auto place = leasePlace();
    ::mkdir(place.c_str(), 0700);
    const int folder = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        ::close(folder);
        return -1;
    }
    return folder;
}

std::string socketName(const ModelIdentity& identity) { return "service-" + identity.text() + ".sock"; }
std::string lockName(const ModelIdentity& identity) { return "service-" + identity.text() + ".lock"; }
std::string startName(const ModelIdentity& identity) { return "service-" + identity.text() + ".start"; }

bool socketAddress(int folder, const ModelIdentity& identity, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                                     socketName(identity).c_str());
    return length > 0 && static_cast<std::size_t>(length) < sizeof address.sun_path;
}

int connectToService(int folder, const ModelIdentity& identity) {
    sockaddr_un address;
    if (!socketAddress(folder, identity, address)) return -1;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    return socket;
}

bool writeFrame(int socket, Frame type, std::string_view payload, Clock::time_point deadline) {
    if (payload.size() > kMostFrameBytes) return false;
    const auto size = static_cast<std::uint32_t>(payload.size());
    const char header[5] = {static_cast<char>(type), static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                            static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff)};
    return writeAll(socket, header, sizeof header, deadline) && writeAll(socket, payload.data(), payload.size(), deadline);
}

std::optional<Message> readFrame(int socket, Clock::time_point deadline, std::size_t most) {
    unsigned char header[5];
    if (!readAll(socket, reinterpret_cast<char*>(header), sizeof header, deadline)) return std::nullopt;
    if (!knownFrame(static_cast<char>(header[0]))) return std::nullopt;
    const std::size_t size = header[1] | (header[2] << 8) | (header[3] << 16) | (std::size_t(header[4]) << 24);
    if (size > most) return std::nullopt;
    Message message{static_cast<Frame>(header[0]), std::string(size, '\0')};
    if (!readAll(socket, message.payload.data(), size, deadline)) return std::nullopt;
    return message;
}

std::optional<uid_t> peerUser(int socket) {
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return std::nullopt;
    return peer.uid;
}

Json toJson(const ReplyRequest& request) {
    Json options = Json::object();
    if (request.options.sampling) options["sampling"] = "random";
    if (request.options.temperature) options["temperature"] = *request.options.temperature;
    if (request.options.maximumResponseTokens) options["maximumResponseTokens"] = *request.options.maximumResponseTokens;
    return {{"instructions", request.instructions},
            {"prompt", request.prompt},
            {"schema", request.schema ? schemaJson(*request.schema) : Json()},
            {"includeSchemaInPrompt", request.includeSchemaInPrompt},
            {"options", options}};
}

std::optional<ReplyRequest> replyRequestOf(const Json& json) try {
    ReplyRequest request;
    request.instructions = json.at("instructions").get<std::string>();
    request.prompt = json.at("prompt").get<std::string>();
    if (!json.at("schema").is_null()) request.schema = schemaOf(json.at("schema"), 0);
    request.includeSchemaInPrompt = json.at("includeSchemaInPrompt").get<bool>();
    const auto& options = json.at("options");
    if (options.contains("sampling")) request.options.sampling = SamplingMode{};
    if (options.contains("temperature")) request.options.temperature = options.at("temperature").get<double>();
    if (options.contains("maximumResponseTokens"))
        request.options.maximumResponseTokens = options.at("maximumResponseTokens").get<std::int64_t>();
    return request;
} catch (const std::exception&) {
    return std::nullopt;
}

std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace kestrive::platform::llama::service
