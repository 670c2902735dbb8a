#pragma once
// Watching a test's child processes through pidfds, which name one process for
// as long as they are open, never a pid that may have passed to another.

#include <cerrno>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proctest {

// A pidfd of a process that cannot have been reaped yet (glibc 2.36's
// <sys/pidfd.h> lacks C linkage for C++, so through syscall).
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the child behind `pidfd` was reaped: nothing left to wait for.
inline bool reaped(int pidfd) {
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) < 0 &&
           errno == ECHILD;
}

}  // namespace proctest
