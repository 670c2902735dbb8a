#include "base/bounded.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace base::bounded {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks again where no pidfd can be had (too many open files).
constexpr std::chrono::milliseconds kStep{5};

// The program's bytes on a helper's channel.
constexpr char kCancel = 'x', kTaken = 'a';

std::optional<int> reap_now(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    return r < 0 ? -1 : status;
}

// Milliseconds from now to `deadline` for a poll, rounded up so that the last
// poll does not end just short of it; none once it has passed.
std::optional<int> poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// The helper's start: nothing of the program's but `keep` (which holds its
// channel), the null device as the standard streams. System
// calls only. Closing what it does not keep may wait (a file on a FUSE share
// or NFS is flushed on every close): only the helper waits then.
void become_helper(const std::vector<int>& keep) {
    unsigned from = 3;
    for (const int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0u, 0);
    // The standard streams may be the program's pipes (a script reading its
    // output): held open here, they would outlive the program as long as a
    // storage holds the helper.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        if (null >= 0 && null != fd && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::dup2(null, fd);
    if (null > 2) ::close(null);
}

// A new process by the clone system call itself, as fork makes one but
// without the C library's bookkeeping (its locks may be held by another
// thread of the program: the copies make system calls only). `flags` beside
// SIGCHLD: CLONE_FILES shares the descriptor table instead of copying it.
pid_t clone_process(unsigned long flags) {
    return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace

int hold_open(const char* program, int fd) noexcept {
    int pair[2], report[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        errno = error;
        return -1;
    }
    const pid_t holder = clone_process(0);
    if (holder == 0) {
        // Every failure is reported before the end, so that a holder that
        // never ran is never taken for one that holds the file. The report's
        // descriptor above every number placed below, so that no dup2
        // overwrites a source; the exec closes it.
        const int error = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        const auto failed = [&](int code) {
            [[maybe_unused]] const auto n = ::write(error >= 0 ? error : report[1], &code, sizeof code);
            ::_exit(127);
        };
        if (error < 0) failed(errno);
        const int file = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        if (file < 0) failed(errno);
        const int input = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        if (input < 0) failed(errno);
        const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened < 0) failed(errno);
        const int null = ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
        if (null < 0) failed(errno);
        // dup2 clears close-on-exec on what it makes: only 0 to 3 cross the exec.
        if (::dup2(input, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(file, 3) < 0) failed(errno);
        ::close_range(4, ~0u, CLOSE_RANGE_CLOEXEC);
        char* const argv[] = {const_cast<char*>(kHolderName), nullptr};
        char* const envp[] = {nullptr};
        ::execve(program, argv, envp);
        failed(errno);
    }
    const int clone_error = errno;
    ::close(pair[1]);
    ::close(report[1]);
    int failed = 0;
    ssize_t n = -1;
    if (holder > 0)
        do {
            n = ::read(report[0], &failed, sizeof failed);
        } while (n < 0 && errno == EINTR);
    const int read_error = errno;
    ::close(report[0]);
    if (holder < 0) failed = clone_error;
    else if (n < 0) failed = read_error;
    else if (n > 0 && failed == 0) failed = EIO;  // a report cut short: failed all the same
    if (n == 0) {
        // The exec closed the report; a child that ended without a word
        // (killed before it got there) holds nothing either.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == holder)
            failed = ECHILD;
    }
    if (failed != 0) {
        ::close(pair[0]);
        errno = failed;
        return -1;
    }
    return pair[0];
}

void let_go(int holder) noexcept {
    if (holder < 0) return;
    [[maybe_unused]] const auto sent = ::send(holder, &kCancel, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The holder's end closes its end of the pair: POLLHUP here.
    for (;;) {
        pollfd p{holder, 0, 0};
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    }
}

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Through syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage for C++.
    const file::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        if (auto status = reap_now(pid)) return status;
        const auto left = poll_ms(deadline);
        if (!left) return std::nullopt;
        if (ended) {
            pollfd fd{ended.get(), POLLIN, 0};
            ::poll(&fd, 1, *left);
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(*left, kStep.count()) * 1000));
        }
    }
}

bool Channel::cancelled() const noexcept {
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && c == kCancel;
}

bool Channel::acknowledged() const noexcept {
    for (;;) {
        char c = 0;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // its end (or a reset): gone without taking it
        if (c == kTaken) return true;
    }
}

bool Channel::gone() const noexcept {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool Channel::reply(const void* data, std::size_t size, const int* fds, std::size_t nfds) const noexcept {
    if (size > kReplyBytes || nfds > kReplyFds) return false;
    iovec iov{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kReplyFds)] = {};
    if (nfds > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        __builtin_memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

std::expected<Helper, std::string> Helper::start(void (*work)(const Channel&, void*), void* context,
                                                 std::vector<int> keep) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    file::Fd ours(pair[0]), theirs(pair[1]);
    keep.push_back(theirs.get());
    std::sort(keep.begin(), keep.end());
    // Every signal blocked across the forks, so no handler of the program's
    // runs in a copy; the helper keeps them blocked.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // The first copy shares the program's descriptor table, so that neither
    // its end nor anything in it closes a descriptor: a close may wait on a
    // storage that does not answer, and the program waits for this copy. It
    // only makes the helper, whose table is a copy of its own, and ends: the
    // helper is left to whoever adopts orphans, never this program's child,
    // so nothing of the program's waits for it.
    const pid_t first = clone_process(CLONE_FILES);
    if (first == 0) {
        // Named at once: should the program end before reaping it, it is
        // left as a helper, not as a copy of the program.
        ::prctl(PR_SET_NAME, kHelperName, 0, 0, 0);
        const pid_t helper = clone_process(0);
        if (helper == 0) {
            become_helper(keep);
            work(Channel(theirs.get()), context);
            ::_exit(0);
        }
        ::_exit(helper < 0 ? 1 : 0);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (first < 0) return std::unexpected(std::string(std::strerror(fork_error)));
    // Reaped at once: it makes no call that can wait. This wait is its only
    // one: every other wait of the program's names a child it started and
    // has not reaped (an end at once only those listed in process::Children,
    // where this copy never is), and SIGCHLD keeps its default, so the kernel
    // reaps none of them either.
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return Helper(std::move(ours));
}

Helper::State Helper::poll() {
    if (state_ != State::Working || !channel_) return state_;
    // Looked at first: a pass that finds nothing allocates nothing.
    if (pollfd p{channel_.get(), POLLIN, 0}; ::poll(&p, 1, 0) != 1) return state_;
    std::vector<std::byte> data(kReplyBytes);
    iovec iov{data.data(), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kReplyFds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    // A helper that ended with the cancel byte unread resets the channel: the
    // error comes first, once, and its answer after it.
    do {
        got = ::recvmsg(channel_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && (errno == EINTR || errno == ECONNRESET));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return state_;
    Reply reply;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd;
            __builtin_memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            reply.fds.emplace_back(fd);
        }
    }
    // An end of file (0) is the helper's end without an answer; so is a
    // broken channel, and an answer cut short, bytes or descriptors (those
    // that came are closed with `reply`).
    if (got <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        state_ = State::Ended;
        return state_;
    }
    data.resize(static_cast<std::size_t>(got));
    reply.data = std::move(data);
    reply_ = std::move(reply);
    state_ = State::Replied;
    return state_;
}

Helper::State Helper::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (poll() == State::Working) {
        const auto left = poll_ms(deadline);
        if (!left) break;
        pollfd p{channel_.get(), POLLIN, 0};
        ::poll(&p, 1, *left);
    }
    return state_;
}

void Helper::cancel() {
    if (channel_ && state_ == State::Working)
        [[maybe_unused]] const auto sent = ::send(channel_.get(), &kCancel, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Helper::acknowledge() {
    if (channel_ && state_ == State::Replied)
        [[maybe_unused]] const auto sent = ::send(channel_.get(), &kTaken, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace base::bounded
