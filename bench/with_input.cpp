// with-input FILE COMMAND...: runs COMMAND with FILE as its standard input, by exec, so a
// process timer sees one extra exec of a static binary and nothing else.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0 || ::dup2(fd, 0) < 0) return 2;
    ::execv(argv[2], argv + 2);
    return 127;
}
