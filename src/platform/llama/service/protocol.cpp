/*
 * Carries requests and replies between a kestrive process and the model service over a Unix
 * socket, and keeps the files in one private folder that tell which service is meant and whether
 * it runs. A service's identity is hashed into a name, and its socket, lock and start lock are
 * named after that. The locks are flock() locks, which the kernel drops once their holder has
 * died. Messages are frames of a type byte, a four-byte length and a payload, moved without
 * blocking, with waits bounded by a deadline. Requests travel as JSON and are read back whole or
 * not at all.
 */
#include "platform/llama/service/protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/llama/engine/core_leases.h"
#include "platform/llama/model_file/model_file.h"

namespace kestrive::platform::llama::service {
namespace {

using Json = nlohmann::json;

// A timeout for poll(): a deadline already passed gives 0, which looks once without waiting, as a
// negative number would wait for ever. The cap of 1 << 30 ms, about 12 days, keeps the cast to int
// in range.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool waitFor(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd wanted{socket, events, 0};
        const int ready = ::poll(&wanted, 1, millisecondsUntil(deadline));
        // An error or a hang-up counts as ready too: the caller's next send or receive then
        // reports it.
        if (ready > 0) return true;
        // After a signal the timeout is worked out afresh, so interruptions do not stretch the
        // wait past the deadline.
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Sends first and waits only when the socket's buffer is full. After false, part of the data may
// have gone out, so the connection no longer stands at the start of a frame.
bool writeAll(int socket, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a peer that has gone an EPIPE error here instead of a SIGPIPE, which
        // by default ends the process.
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

// Takes the descriptors a received message carried: the first into `passed` when it has none yet,
// the others closed, so that a peer cannot fill this process's table.
void takeDescriptors(msghdr& message, int* passed) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the control header as well: two descriptors leave 8 bytes once it is
        // taken off, and 8 / 4 is 2.
        const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor;
            std::memcpy(&descriptor, CMSG_DATA(control) + i * sizeof(int), sizeof descriptor);
            if (passed && *passed < 0) *passed = descriptor;
            else ::close(descriptor);
        }
    }
}

// One read of what has come; with `passed`, the descriptors that came with it are taken too.
ssize_t receive(int socket, char* data, std::size_t size, int* passed) {
    // With no control buffer given, the kernel discards descriptors sent along, so none enters
    // this process.
    if (!passed) return ::recv(socket, data, size, MSG_DONTWAIT);
    iovec part{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptors arrive, leaving no moment in which a program started
    // by another thread could inherit them.
    const auto got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got >= 0) takeDescriptors(message, passed);
    return got;
}

// False on an error, at the deadline, or when the peer closes before `size` bytes have come. A
// size of 0, an empty payload, is true at once.
bool readAll(int socket, char* data, std::size_t size, Clock::time_point deadline, int* passed = nullptr) {
    while (size > 0) {
        const auto got = receive(socket, data, size, passed);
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

// A type added to Frame needs its letter here too, or readFrame refuses its frames.
bool knownFrame(char type) {
    for (const char known : {'H', 'Y', 'B', 'W', 'Q', 'P', 'R'})
        if (type == known) return true;
    return false;
}

Json schemaJson(const GenerationSchema& schema);

// A plain type is a string, a nested one an object with one key: an array of integers becomes
// {"array": "integer"}. typeOf reads the same forms back.
Json typeJson(const ValueType& type) {
    switch (type.kind) {
    case ValueType::Kind::string: return "string";
    case ValueType::Kind::integer: return "integer";
    case ValueType::Kind::array: return Json{{"array", typeJson(*type.element)}};
    case ValueType::Kind::object: return Json{{"object", schemaJson(*type.schema)}};
    }
    return nullptr;
}

// An absent description is written as null, not left out, because schemaOf looks it up with at(),
// which throws on a missing key.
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

// Null means no text, which differs from an empty one; anything else that is not a string makes
// get() throw.
std::optional<std::string> optionalText(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// Throws nlohmann's exceptions on a malformed form; the caller turns them into nothing.
GenerationSchema schemaOf(const Json& json, int depth);

ValueType typeOf(const Json& json, int depth) {
    // Bounds the recursion on input from the other process. Each type and each schema entered adds
    // one: a record's own property types are at depth 1, those of a record inside it at depth 3.
    if (depth > 64) throw std::runtime_error("records nested too deep");
    if (json == "string") return ValueType::string();
    if (json == "integer") return ValueType::integer();
    if (json.is_object() && json.contains("array")) return ValueType::arrayOf(typeOf(json.at("array"), depth + 1));
    // Whatever is left has to be a record: at() throws on an unknown type name or a missing key.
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

// Built from the file's metadata, so a replaced or rewritten model is told apart without reading
// its contents. Five numbers of at most 16 hex digits and four separators make 84 characters,
// which fit the buffer.
std::string ModelIdentity::text() const {
    char text[128];
    std::snprintf(text, sizeof text, "%llx-%llx-%llx-%llx.%llx", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(modifiedSeconds), static_cast<unsigned long long>(modifiedNanoseconds));
    return text;
}

namespace {

std::optional<ModelIdentity> identityOfStat(const struct stat& file) {
    if (!S_ISREG(file.st_mode)) return std::nullopt;
    return ModelIdentity{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
                         static_cast<std::uint64_t>(file.st_size), file.st_mtim.tv_sec, file.st_mtim.tv_nsec};
}

}  // namespace

// stat() follows symbolic links, so a link has the identity of the file it leads to.
std::optional<ModelIdentity> identityOf(const std::filesystem::path& model) {
    struct stat file {};
    if (model.empty() || ::stat(model.c_str(), &file) != 0) return std::nullopt;
    return identityOfStat(file);
}

// Describes the file that is open, even when its path has since been given to another.
std::optional<ModelIdentity> identityOf(int openFile) {
    struct stat file {};
    if (openFile < 0 || ::fstat(openFile, &file) != 0) return std::nullopt;
    return identityOfStat(file);
}

std::filesystem::path serviceProgram() { return installedTreeRoot() / "libexec" / "kestrive" / "kestrive-service"; }

// Nice value and scheduling policy belong to it because a service inherits them from the process
// that starts it: callers at nice 0 and nice 10 get a service each.
std::string ServiceIdentity::text() const {
    return model.text() + "/" + build.text() + "/" + std::to_string(nice) + "." + std::to_string(policy);
}

std::string ServiceIdentity::name() const {
    // FNV-1a: the full identity is compared in the hello, so the name only has to tell services
    // apart, and fit a socket's path.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text()) hash = (hash ^ c) * 0x100000001b3ULL;
    // Sixteen zero-padded digits and the terminator, so that all names have one length.
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// A negative `model` means no file is open, and the installed model's path is looked at instead.
std::optional<ServiceIdentity> serviceIdentity(int model) {
    const auto modelIdentity = model >= 0 ? identityOf(model) : identityOf(installedModelPath());
    const auto build = identityOf(serviceProgram());
    if (!modelIdentity || !build) return std::nullopt;
    // -1 is also a valid nice value: only errno, cleared beforehand, tells it from a failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno != 0) return std::nullopt;
    return ServiceIdentity{*modelIdentity, *build, nice, ::sched_getscheduler(0)};
}

// The folder may exist already, so mkdir's result is not looked at; open() and the checks after it
// decide. They are made on the open descriptor, the one callers go on to use, so a later change of
// the path does not matter.
int openPrivatePlace() {
    const auto place = leasePlace();
    ::mkdir(place.c_str(), 0700);
    const int folder = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    struct stat info {};
    // Only a folder that is this user's alone will do: mode 0700 passes, while 0750 leaves 050
    // under the mask and is refused.
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        ::close(folder);
        return -1;
    }
    return folder;
}

// sweepEndedServices recognises files by this prefix and these three suffixes, so a change here
// must be made there too.
std::string socketName(const ServiceIdentity& identity) { return "service-" + identity.name() + ".sock"; }
std::string lockName(const ServiceIdentity& identity) { return "service-" + identity.name() + ".lock"; }
std::string startName(const ServiceIdentity& identity) { return "service-" + identity.name() + ".start"; }

// Takes the lock without waiting and returns the descriptor that holds it, whose closing releases
// it. On -1, errno EWOULDBLOCK means held by another, which reachService tells apart from a file
// that cannot be made.
int lockFile(int folder, const std::string& name) {
    // A name taken away between the open and the lock is opened again; a few times at most, as
    // only one who holds the lock takes the name away.
    for (int tries = 0; tries < 4; ++tries) {
        const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // close() may change errno, and callers go by it.
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        // The lock is on the file, not on its name. Had the last holder unlinked the file
        // meanwhile, another process could make and lock a new one of the same name, so the lock
        // counts only while the name still leads to this inode.
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            locked.st_ino == named.st_ino && locked.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
    errno = EWOULDBLOCK;
    return -1;
}

// Tells the state at the moment of asking only: whoever means to act on it must take the lock with
// lockFile. A missing file is created and then counts as free.
LockState lockFileState(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return LockState::unusable;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free ? LockState::free : LockState::held;
}

// The name goes while the lock is still held. The other way round, another process could lock the
// file between the two calls and then lose its name.
void endLockFile(int folder, const std::string& name, int locked) {
    if (locked < 0) return;
    ::unlinkat(folder, name.c_str(), 0);
    ::close(locked);
}

void sweepEndedServices(int folder) {
    // Opened anew because fdopendir() takes the descriptor over and closedir() closes it, while
    // the caller goes on using `folder`.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    // Known by any of its three names: a service killed before it made its lock, or whose lock was
    // taken away while its socket stayed, leaves one or two of them.
    std::set<std::string> services;
    // Names are gathered first and files removed afterwards, so the folder is not changed by this
    // loop while it is being read.
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        constexpr std::string_view prefix = "service-";
        for (const std::string_view suffix : {".lock", ".sock", ".start"})
            if (name.size() > prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
                name.substr(name.size() - suffix.size()) == suffix)
                services.emplace(name.substr(0, name.size() - suffix.size()));
    }
    ::closedir(entries);
    for (const auto& service : services) {
        // Free, its service is gone: held, nothing can start one meanwhile.
        const int lock = lockFile(folder, service + ".lock");
        // A lock that cannot be had may belong to a live service, so its files stay.
        if (lock < 0) continue;
        ::unlinkat(folder, (service + ".sock").c_str(), 0);
        // A start lock in use stays, even the one reachService holds while it sweeps: flock()
        // conflicts between two opens of a file in one process too.
        if (const int start = lockFile(folder, service + ".start"); start >= 0) endLockFile(folder, service + ".start", start);
        endLockFile(folder, service + ".lock", lock);
    }
}

// sun_path is short, 108 bytes on Linux. Going through /proc/self/fd keeps the folder's own path
// out of it and leads to the very folder that was opened, so `folder` must stay open until the
// address has been used.
bool socketAddress(int folder, const ServiceIdentity& identity, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                                     socketName(identity).c_str());
    // snprintf returns the length it needed, so a path cut short shows as one too long.
    return length > 0 && static_cast<std::size_t>(length) < sizeof address.sun_path;
}

// The socket returned is non-blocking. On -1 after a failed connect(), errno is connect()'s own:
// EAGAIN, a full queue, makes reachService give up instead of waiting.
int connectToService(int folder, const ServiceIdentity& identity) {
    sockaddr_un address;
    if (!socketAddress(folder, identity, address)) return -1;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return -1;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    return socket;
}

// An oversized payload is refused before a byte is sent. The peer gets its own duplicate of
// `passing`, and the caller still has to close the original.
bool writeFrame(int socket, Frame type, std::string_view payload, Clock::time_point deadline, int passing) {
    if (payload.size() > kMostFrameBytes) return false;
    const auto size = static_cast<std::uint32_t>(payload.size());
    // The length goes lowest byte first: 300 is 0x12c, sent as 2c 01 00 00.
    char header[5] = {static_cast<char>(type), static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                      static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff)};
    if (passing < 0)
        return writeAll(socket, header, sizeof header, deadline) && writeAll(socket, payload.data(), payload.size(), deadline);
    // The descriptor rides on the header's bytes, which a fresh connection's buffer takes at once.
    iovec part{header, sizeof header};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passing, sizeof passing);
    ssize_t sent;
    do sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent <= 0) return false;
    // The descriptor went with the first bytes, so the rest follows as plain data: had 2 of the 5
    // header bytes been taken, the 3 from header + 2 are left.
    return writeAll(socket, header + sent, sizeof header - static_cast<std::size_t>(sent), deadline) &&
           writeAll(socket, payload.data(), payload.size(), deadline);
}

namespace {

std::optional<Message> readFrameTaking(int socket, Clock::time_point deadline, std::size_t most, int* passed) {
    unsigned char header[5];
    if (!readAll(socket, reinterpret_cast<char*>(header), sizeof header, deadline, passed)) return std::nullopt;
    if (!knownFrame(static_cast<char>(header[0]))) return std::nullopt;
    // The bytes are unsigned, so 2c 01 00 00 gives 44 + 256 = 300. The top one is widened before
    // its shift, which could otherwise reach an int's sign bit.
    const std::size_t size = header[1] | (header[2] << 8) | (header[3] << 16) | (std::size_t(header[4]) << 24);
    // Checked before the string is made, so a length the peer claims cannot make this process
    // allocate more than the caller allows.
    if (size > most) return std::nullopt;
    Message message{static_cast<Frame>(header[0]), std::string(size, '\0')};
    if (!readAll(socket, message.payload.data(), size, deadline, passed)) return std::nullopt;
    return message;
}

}  // namespace

std::optional<Message> readFrame(int socket, Clock::time_point deadline, std::size_t most) {
    return readFrameTaking(socket, deadline, most, nullptr);
}

// On success the caller owns `passed`, which is -1 when no descriptor came. A frame that fails
// after bringing one has it closed here.
std::optional<Message> readFrame(int socket, Clock::time_point deadline, std::size_t most, int& passed) {
    passed = -1;
    auto message = readFrameTaking(socket, deadline, most, &passed);
    if (!message && passed >= 0) {
        ::close(passed);
        passed = -1;
    }
    return message;
}

// The kernel recorded this user when the connection was made; it is nothing the peer states in a
// message.
std::optional<uid_t> peerUser(int socket) {
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return std::nullopt;
    return peer.uid;
}

// Unset options are left out, while a missing schema is null: replyRequestOf uses contains() for
// the former and is_null() for the latter.
Json toJson(const ReplyRequest& request) {
    Json options = Json::object();
    // Only the key's presence counts: the reader makes a default SamplingMode without looking at
    // the text.
    if (request.options.sampling) options["sampling"] = "random";
    if (request.options.temperature) options["temperature"] = *request.options.temperature;
    if (request.options.maximumResponseTokens) options["maximumResponseTokens"] = *request.options.maximumResponseTokens;
    return {{"instructions", request.instructions},
            {"prompt", request.prompt},
            {"schema", request.schema ? schemaJson(*request.schema) : Json()},
            {"includeSchemaInPrompt", request.includeSchemaInPrompt},
            {"options", options}};
}

// The try block spans the whole function, so a missing key, a wrong type or too deep a nesting
// gives nothing rather than a half-read request. Keys it does not know, such as the client's
// "cpus", are passed over.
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

// A JSON string must be UTF-8, which a reply's bytes need not be, for instance when a token cap
// cuts a character in two. Hex carries any bytes, at twice the length.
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

// Takes just what hexOf writes: an odd length, a capital or any other character gives nothing, and
// an empty text gives empty bytes. For example, "e2" is 14 * 16 + 2 = 226.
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
