/*
 * Puts into words what stands at a model path. lookAt examines the path itself with lstat, then
 * what it leads to with stat, then opens it, and returns at the first step that settles the
 * matter. The two helpers supply the end of the sentence, one from an error number and one from a
 * file type.
 */
#include "model_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrive::info {
namespace {

std::string whyNot(int error) {
    switch (error) {
    case ENOENT: return "nothing is there";
    case ENOTDIR: return "a part of the path before its last is not a folder";
    case EACCES: return "a folder on the way to it may not be searched (permission denied)";
    case ELOOP: return "its symbolic links form a loop, or a chain too long to follow";
    case ENAMETOOLONG: return "the path is too long";
    default: return std::strerror(error);
    }
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder, not a file";
    if (S_ISFIFO(mode)) return "a named pipe, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
    return "not a regular file";
}

}  // namespace

PathState lookAt(const std::filesystem::path& path) {
    if (path.empty()) return {false, false, "no path: this program's own location could not be read"};
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        // Saved at once, since building the strings that follow may change errno.
        const int error = errno;
        return {false, false, whyNot(error)};
    }
    std::string through;
    if (S_ISLNK(link.st_mode)) {
        std::error_code ignored;
        const auto target = std::filesystem::read_symlink(path, ignored);
        through = "a symbolic link to " + target.string();
    }
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        const int error = errno;
        // A dangling link is what a missing file looks like through a link: kestrive answers modelNotInstalled.
        const bool dangling = error == ENOENT;
        // A link to a missing file counts as absent; one whose target lies behind a folder that
        // may not be searched counts as present but not readable.
        return {!dangling, false, through + ", which leads nowhere: " + whyNot(error)};
    }
    const std::string lead = through.empty() ? "" : through + ", followed as kestrive follows it, to ";
    if (!S_ISREG(file.st_mode)) return {true, false, lead + kindOf(file.st_mode)};
    // Opening is the real test of permission. O_NONBLOCK keeps it from hanging should a named pipe
    // have taken the file's place since stat.
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened < 0) {
        const int error = errno;
        return {true, false, lead + "a file that cannot be opened for reading: " + std::strerror(error)};
    }
    ::close(opened);
    // An empty file still counts as readable, so modelReport goes on to ask the header reader
    // about it.
    if (file.st_size == 0) return {true, true, lead + "an empty file"};
    return {true, true, lead + "a file of " + std::to_string(file.st_size) + " bytes"};
}

}  // namespace kestrive::info
