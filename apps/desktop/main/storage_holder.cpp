// nivra-hold: holds an export's video, its descriptor 3, open (and with it the
// lock that marks a live writer) for the program, so that the program itself
// holds no file on the output's storage: a close of a file on a share that
// stops answering (FUSE, NFS) waits for it, and only this process waits.
//
// Its standard input is its channel (base::bounded::hold_open): a byte on it,
// or its end (every holder of a copy gone, the program and the helpers it gave
// one), lets go. The file is closed first, and only then does the process end,
// which is what the one letting go waits for before it unlinks the file: on
// a FUSE share or NFS a file unlinked while still open is hidden instead of
// removed, and its folder stays.

#include <cerrno>
#include <unistd.h>

int main() {
    char byte;
    while (::read(0, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(3);
    return 0;
}
