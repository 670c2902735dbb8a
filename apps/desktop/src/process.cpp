/*
 * Starts external programs with posix_spawnp and owns each one through Child. Stdin and stderr go
 * to /dev/null, and stdout goes either to /dev/null or to a nonblocking pipe that the caller
 * drains with read_available. Every child leads its own process group with its signals reset, so
 * stop can send SIGTERM to the whole group and then reap the leader. try_wait polls and wait
 * blocks; once either has reaped the child the pid is cleared, and stop then only closes the pipe.
 * run_quietly spawns, waits and reports whether the program exited with status 0.
 */
#include "desktop/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace desktop::process {

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, bool capture) {
    if (argv.empty()) return std::unexpected("no program given");
    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child; the write end reaches the child's stdout
    // only through the dup2 action, and the copy dup2 makes does not carry the flag.
    if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // The program blocks SIGINT/SIGTERM and ignores SIGPIPE; a child must start clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Process group 0 makes the child lead a new group whose id is its own pid, which is what lets
    // stop signal -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its write end at once, so the read end sees end of file when the child and
    // its descendants close stdout.
    if (capture) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (capture) ::close(pipe_fds[0]);
        return std::unexpected(std::strerror(rc));
    }
    // Nonblocking, so read_available returns on EAGAIN instead of waiting for more output.
    if (capture) ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    return Child(pid, capture ? pipe_fds[0] : -1);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), out_(other.out_) {
    other.pid_ = -1;
    other.out_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        out_ = other.out_;
        other.pid_ = -1;
        other.out_ = -1;
    }
    return *this;
}

Child::~Child() { stop(); }

// Signals the whole process group, then waits for the leader without a timeout, so stop returns
// only after it has exited; the pipe is closed either way.
void Child::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

void Child::read_available(std::string& out) {
    if (out_ < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 is end of file: the pipe is closed and later calls return at once. EAGAIN or
        // another error returns with whatever was appended so far.
        if (n == 0) {
            ::close(out_);
            out_ = -1;
        }
        return;
    }
}

std::optional<int> Child::try_wait() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    // Gives -1 if waitpid failed, otherwise the raw status for the W* macros; in both cases the
    // pid is forgotten.
    return r < 0 ? -1 : status;
}

int Child::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : status;
}

bool run_quietly(const std::vector<std::string>& argv) {
    auto child = Child::spawn(argv, false);
    if (!child) return false;
    const int status = child->wait();
    // A negative status means waitpid failed, and a death by signal is not WIFEXITED, so both
    // count as failure.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace desktop::process
