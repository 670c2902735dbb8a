// nivra-storage: holds an export's video, its descriptor 3, open (and with it
// the lock that marks a live writer) until its standard input ends, when the
// program that started it lets go of the video or ends. The program itself
// then holds no file on the output's storage: a close of a file on a share
// that stops answering (FUSE, NFS) waits for it, and only this process waits.

#include <cerrno>
#include <unistd.h>

int main() {
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) return 0;
    }
}
