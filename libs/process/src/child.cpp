#include "process/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace process {

namespace {

// A pipe for one standard stream: the child's end and ours, both close-on-exec
// (posix_spawn's dup2 clears the flag on the copy the child gets); ours non-blocking.
struct Pipe {
    Fd child, ours;
};

std::expected<Pipe, std::string> make_pipe(bool child_reads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    Pipe p;
    p.child = Fd(child_reads ? fds[0] : fds[1]);
    p.ours = Fd(child_reads ? fds[1] : fds[0]);
    ::fcntl(p.ours.get(), F_SETFL, ::fcntl(p.ours.get(), F_GETFL) | O_NONBLOCK);
    return p;
}

pid_t reap(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, Streams streams) {
    if (argv.empty()) return std::unexpected("no program given");
    Pipe pipes[3];
    const Stdio kinds[3] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3; ++i) {
        if (kinds[i] != Stdio::Pipe) continue;
        auto p = make_pipe(i == 0);
        if (!p) return std::unexpected(p.error());
        pipes[i] = std::move(*p);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) {
        if (kinds[i] == Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, pipes[i].child.get(), i);
        else posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }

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
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return Child(pid, std::move(pipes[0].ours), std::move(pipes[1].ours), std::move(pipes[2].ours));
}

Child::Child(pid_t pid, Fd in, Fd out, Fd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() { kill(); }

void Child::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    reap(pid_, &status, 0);
    pid_ = -1;
}

void Child::read_available(std::string& out) {
    if (!out_) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) out_.reset();
        return;
    }
}

std::optional<int> Child::try_wait() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const pid_t r = reap(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    return r < 0 ? -1 : status;
}

std::expected<int, std::string> Child::wait() {
    if (pid_ <= 0) return std::unexpected(std::string(std::strerror(ECHILD)));
    int status = 0;
    const pid_t r = reap(pid_, &status, 0);
    pid_ = -1;
    if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
    return status;
}

std::expected<std::optional<int>, std::string> Child::wait_unless(int interrupt) {
    auto ended = exit_fd();
    if (!ended) return std::unexpected(ended.error());
    for (;;) {
        pollfd fds[2] = {{ended->get(), POLLIN, 0}, {interrupt, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // An end that came with the interrupt still counts as the end.
        if (fds[0].revents != 0) {
            auto status = wait();
            if (!status) return std::unexpected(status.error());
            return *status;
        }
        if (fds[1].revents != 0) return std::nullopt;
    }
}

std::expected<Fd, std::string> Child::exit_fd() const {
    // Not reaped yet, so the id cannot have passed to another process.
    if (pid_ <= 0) return std::unexpected(std::string(std::strerror(ECHILD)));
    // Through syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage for C++.
    Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    return fd;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::strsignal(sig);
        return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }
    return "wait status " + std::to_string(status);
}

std::optional<int> ended_status(int exit_fd) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(exit_fd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return std::nullopt;
    switch (info.si_code) {
        case CLD_EXITED: return W_EXITCODE(info.si_status, 0);
        case CLD_KILLED: return W_EXITCODE(0, info.si_status);
        case CLD_DUMPED: return W_EXITCODE(0, info.si_status) | WCOREFLAG;
        default: return std::nullopt;
    }
}

std::optional<Activity> activity(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // The name in brackets may hold spaces and brackets; the fields follow the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    Activity a;
    // From the state (the third field), utime and stime are the 12th and 13th.
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i >= 11) a.cpu_ticks += std::strtoull(field.c_str(), nullptr, 10);
    if (!fields) return std::nullopt;
    std::ifstream io(dir + "/io");
    for (std::string key; io >> key;) {
        std::uint64_t n = 0;
        if (!(io >> n)) break;
        if (key == "rchar:" || key == "wchar:") a.io_bytes += n;
    }
    return a;
}

}  // namespace process
