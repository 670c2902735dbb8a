#include "base/bounded.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.hpp"

namespace base::bounded {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks again where no pidfd can be had (too many open files).
constexpr std::chrono::milliseconds kStep{5};

std::optional<int> reap_now(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    return r < 0 ? -1 : status;
}

}  // namespace

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Through syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage for C++.
    const file::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        if (auto status = reap_now(pid)) return status;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (ended) {
            pollfd fd{ended.get(), POLLIN, 0};
            // Rounded up, so that the last poll does not end just short of the deadline.
            ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
        } else {
            ::usleep(static_cast<useconds_t>(std::chrono::microseconds(std::min(left, kStep)).count()));
        }
    }
}

namespace detail {

std::optional<int> call(int (*calls)(void*), void* context, std::vector<int> keep, std::chrono::milliseconds limit) {
    std::sort(keep.begin(), keep.end());
    // Every signal blocked across the fork, so no handler of the program's runs
    // in the child; it keeps them blocked.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        unsigned from = 3;
        for (const int fd : keep) {
            if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
            if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
            from = static_cast<unsigned>(fd) + 1;
        }
        ::close_range(from, ~0u, 0);
        ::_exit(calls(context) & 0xff);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return std::nullopt;
    const auto status = reap_within(pid, limit);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
}

}  // namespace detail

}  // namespace base::bounded
