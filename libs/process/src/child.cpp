#include "process/child.hpp"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>
#include <utility>

#include "base/bounded.hpp"

extern char** environ;

namespace process {

namespace {

// A pipe for one standard stream: the child's end and ours, both close-on-exec
// (the child's copy on its standard number is not); ours non-blocking.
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

// Where execvp would look for `program`, in its order: the name itself when it
// holds a slash, else each folder of PATH (an empty entry is the current one;
// glibc's default when PATH is unset).
std::vector<std::string> places(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

// What the child needs between fork and exec, all made before the fork.
struct Plan {
    int streams[3];  // each above 3, so placing one never overwrites another
    int fd3;         // above 3, or none when negative
    std::vector<std::string> places;
    std::vector<char*> argv;
    int report;  // write end of a close-on-exec pipe: the exec's error goes there
    pid_t parent;
    Bond bond;
};

// The descriptor a /proc/PID/fd entry names; -1 for "." and "..".
int descriptor_named(const char* name) {
    long long fd = *name ? 0 : -1;
    for (; *name && fd >= 0; ++name)
        fd = *name >= '0' && *name <= '9' && fd <= INT_MAX / 10 ? fd * 10 + (*name - '0') : -1;
    return fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

// Marks each descriptor from `first` on that the child holds, as /proc lists
// them: false when they could not all be listed (no /proc, no descriptor free
// to list them with). The listing is of the child's own table, the copy the
// fork made, which no other thread of the program shares: whatever any thread
// opened up to the fork, with close-on-exec or without, is in it, and nothing
// comes in after it. One call for each descriptor held, where a walk up to
// the limit on open files makes one for each number below it (2^20 under
// systemd: more than a second). System calls only.
bool close_on_exec_listed(unsigned first) {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(dirent64) char entries[4096];
    ssize_t n;
    while ((n = ::getdents64(dir, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const int fd = descriptor_named(entry->d_name);
            if (fd >= 0 && static_cast<unsigned>(fd) >= first) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::close(dir);
    return n == 0;
}

// Marks every descriptor from `first` on close-on-exec, so that the child gets
// nothing of the program's but what it placed: a caller's pipe end inherited
// without the flag (bash gives a process substitution's to the program it
// runs) would keep that caller's reader waiting for as long as the child runs.
// Marked, not closed: a close of a file on a share that stops answering waits
// for it, and the exec's, which spawn waits for at most kExecWait, is the one
// that may. A kernel without CLOSE_RANGE_CLOEXEC (before 5.11) has each
// descriptor /proc lists marked instead, and where /proc cannot list them,
// each number below the limit on open files. System calls only.
void close_on_exec_from(unsigned first) {
    if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (close_on_exec_listed(first)) return;
    rlimit open{};
    if (::getrlimit(RLIMIT_NOFILE, &open) != 0) return;
    for (rlim_t fd = first; fd < open.rlim_cur && fd <= static_cast<rlim_t>(INT_MAX); ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The child's side, from fork to exec: system calls only (the program may
// have other threads, whose locks the child's copy of memory holds as they
// were). The caller blocked every signal before the fork, so no handler of the
// program's runs here; they are put back to their defaults, then the mask is
// emptied just before the exec (or left holding the session's termination
// signals, when the bond says so). Never returns.
[[noreturn]] void become(const Plan& plan) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0) continue;  // one glibc keeps for itself
        // SIGPIPE is ignored and SIGINT, SIGTERM blocked in the program: a child starts clean.
        const bool reset = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM ||
                           (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
        if (reset) ::sigaction(sig, &dfl, nullptr);
    }
    int failed = 0;
    if (::setpgid(0, 0) != 0) failed = errno;
    for (int i = 0; i < 3 && failed == 0; ++i)
        if (::dup2(plan.streams[i], i) < 0) failed = errno;  // the copy is not close-on-exec
    if (failed == 0 && plan.fd3 >= 0 && ::dup2(plan.fd3, 3) < 0) failed = errno;
    if (failed == 0) close_on_exec_from(plan.fd3 >= 0 ? 4 : 3);
    if (failed == 0 && plan.bond.killed_with_starting_thread) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed = errno;
        // The starting thread may have ended before the line above: the child
        // then has another parent already, and no death signal would come.
        else if (::getppid() != plan.parent) ::_exit(127);
    }
    if (failed == 0) {
        sigset_t mask;
        sigemptyset(&mask);
        if (plan.bond.session_signals_held)
            for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, sig);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        // As execvp: a place where the program is not (or cannot be looked for)
        // passes to the next, a refused one is remembered, any other error ends the search.
        bool refused = false, stopped = false;
        failed = ENOENT;
        for (const auto& place : plan.places) {
            ::execve(place.c_str(), plan.argv.data(), environ);
            failed = errno;
            if (failed == EACCES) refused = true;
            else if (failed != ENOENT && failed != ENOTDIR && failed != ESTALE && failed != ENODEV && failed != ETIMEDOUT) {
                stopped = true;
                break;
            }
        }
        if (refused && !stopped) failed = EACCES;
    }
    [[maybe_unused]] const auto n = ::write(plan.report, &failed, sizeof failed);
    ::_exit(127);
}

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, Streams streams, Bond bond,
                                               std::shared_ptr<Children> children) {
    if (argv.empty()) return std::unexpected("no program given");
    const auto system_error = [] { return std::unexpected(std::string(std::strerror(errno))); };
    Pipe pipes[3];
    Fd sources[3];
    const Stdio kinds[3] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3; ++i) {
        if (kinds[i] == Stdio::Pipe) {
            auto p = make_pipe(i == 0);
            if (!p) return std::unexpected(p.error());
            pipes[i] = std::move(*p);
            sources[i] = std::move(pipes[i].child);
        } else {
            sources[i].reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!sources[i]) return system_error();
        }
        // Above the numbers the child places (one of them may have been
        // closed), so that its dup2 of one never overwrites another's source.
        if (sources[i].get() <= 3) {
            sources[i].reset(::fcntl(sources[i].get(), F_DUPFD_CLOEXEC, 4));
            if (!sources[i]) return system_error();
        }
    }
    Fd fd3;
    if (streams.fd3 >= 0) {
        fd3.reset(::fcntl(streams.fd3, F_DUPFD_CLOEXEC, 4));
        if (!fd3) return system_error();
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return system_error();
    Fd report_read(report[0]), report_write(report[1]);
    // The exec's error must not go to what becomes the child's descriptor 3.
    if (report_write.get() == 3) {
        report_write.reset(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 4));
        if (!report_write) return system_error();
    }

    Plan plan{{sources[0].get(), sources[1].get(), sources[2].get()}, fd3.get(), places(argv[0]), {},
              report_write.get(), ::getpid(), bond};
    for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);

    // Listed from the fork on: an end at once that comes before the exec
    // kills it too. Once the list has ended, nothing starts.
    std::unique_lock<std::mutex> listing;
    if (children) {
        listing = std::unique_lock(children->mutex_);
        if (children->ended_) return std::unexpected(std::string("the program is ending"));
        children->pids_.reserve(children->pids_.size() + 1);  // so that listing it cannot fail after the fork
    }
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) become(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid > 0 && children) children->pids_.push_back(pid);
    if (listing) listing.unlock();
    report_write.reset();
    if (pid < 0) return std::unexpected(std::string(std::strerror(fork_error)));
    Child child(pid, std::move(pipes[0].ours), std::move(pipes[1].ours), std::move(pipes[2].ours),
                std::move(children));

    // Nothing comes once the exec has closed the pipe; an error number when
    // it failed. Waited for at most kExecWait (see above).
    int failed = 0;
    ssize_t n = 0;
    for (const auto until = std::chrono::steady_clock::now() + kExecWait;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{report_read.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        n = ::read(report_read.get(), &failed, sizeof failed);
        if (n >= 0 || errno != EINTR) break;
    }
    if (n == static_cast<ssize_t>(sizeof failed)) {
        int status = 0;
        child.reap(&status, true);
        child.pid_ = -1;
        return std::unexpected(std::string(std::strerror(failed)));
    }
    return child;
}

Child::Child(pid_t pid, Fd in, Fd out, Fd err, std::shared_ptr<Children> listed)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), listed_(std::move(listed)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      listed_(std::move(other.listed_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        listed_ = std::move(other.listed_);
    }
    return *this;
}

pid_t Child::reap(int* status, bool block) {
    if (!listed_) return process::reap(pid_, status, block ? 0 : WNOHANG);
    if (block) {
        // Its end first, without reaping it, so that the list's lock is held
        // only for a reaping that does not wait.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    return listed_->reap(pid_, status);
}

pid_t Child::release() {
    if (listed_ && pid_ > 0) listed_->drop(pid_);
    return std::exchange(pid_, -1);
}

bool Children::holds(pid_t pid) const { return std::find(pids_.begin(), pids_.end(), pid) != pids_.end(); }

Fd Children::signal(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // one that has not yet made its own group
    // Through syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage for C++.
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

pid_t Children::reap(pid_t pid, int* status) {
    std::lock_guard lock(mutex_);
    if (!holds(pid)) {
        errno = ECHILD;  // reaped by an end, or let go
        return -1;
    }
    const pid_t r = process::reap(pid, status, WNOHANG);
    if (r != 0) std::erase(pids_, pid);
    return r;
}

void Children::drop(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
}

std::optional<int> Children::reap_within(pid_t pid, const Fd& ended, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kStep{5};  // without a pidfd (too many open files)
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = reap(pid, &status);
        if (r > 0) return status;
        if (r < 0) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (ended) {
            pollfd p{ended.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(static_cast<useconds_t>(std::min(left, kStep).count() * 1000));
        }
    }
}

void Children::end(std::chrono::milliseconds limit) {
    std::vector<std::pair<pid_t, Fd>> ending;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (const pid_t pid : pids_) ending.emplace_back(pid, signal(pid));
    }
    // SIGKILL takes effect at once, but a process stuck in the kernel may hold on.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& [pid, ended] : ending) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        reap_within(pid, ended, std::max(left, std::chrono::milliseconds(0)));
    }
}

std::vector<pid_t> Children::listed() const {
    std::lock_guard lock(mutex_);
    return pids_;
}

Child::~Child() { kill(); }

Killed kill_group(pid_t pid, std::chrono::milliseconds limit) {
    ::kill(-pid, SIGKILL);
    // Not waitpid without a bound: a process in uninterruptible sleep (a
    // writer on a storage that does not answer) takes SIGKILL only once the
    // kernel lets it go, which may be never.
    const auto status = base::bounded::reap_within(pid, limit);
    if (!status) return Killed{std::nullopt, true};
    if (*status == -1) return Killed{};
    return Killed{status, false};
}

Killed Child::kill() {
    if (pid_ <= 0) return Killed{};
    const pid_t pid = std::exchange(pid_, -1);
    if (!listed_) return kill_group(pid, kKillWait);
    Fd ended;
    {
        std::lock_guard lock(listed_->mutex_);
        if (!listed_->holds(pid)) return Killed{};  // an end killed and reaped it
        ended = listed_->signal(pid);
    }
    const auto status = listed_->reap_within(pid, ended, kKillWait);
    if (!status) {
        // Stuck in the kernel, with SIGKILL pending: an end at once can do no more.
        listed_->drop(pid);
        return Killed{std::nullopt, true};
    }
    if (*status == -1) return Killed{};
    return Killed{status, false};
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
    const pid_t r = reap(&status, false);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    return r < 0 ? -1 : status;
}

std::expected<int, std::string> Child::wait_after_end() {
    if (pid_ <= 0) return std::unexpected(std::string(std::strerror(ECHILD)));
    int status = 0;
    const pid_t r = reap(&status, true);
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
            auto status = wait_after_end();
            if (!status) return std::unexpected(status.error());
            return *status;
        }
        if (fds[1].revents != 0) return std::nullopt;
    }
}

std::expected<Fd, std::string> Child::exit_fd() const {
    // Not reaped yet, so the id cannot have passed to another process (a
    // listed one is looked at under the list's lock, which an end's reaping takes).
    if (pid_ <= 0) return std::unexpected(std::string(std::strerror(ECHILD)));
    std::unique_lock<std::mutex> listing;
    if (listed_) {
        listing = std::unique_lock(listed_->mutex_);
        if (!listed_->holds(pid_)) return std::unexpected(std::string(std::strerror(ECHILD)));
    }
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

std::optional<ProcessStat> parse_stat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // The fields after the name, from the state: 1 state, 3 pgrp, 12 utime,
    // 13 stime, 14 cutime, 15 cstime.
    ProcessStat st;
    for (int field = 1; field <= 15; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        if (word.empty()) return std::nullopt;
        if (field == 1) {
            if (word.size() != 1) return std::nullopt;
            st.state = word.front();
            continue;
        }
        if (field != 3 && field < 12) continue;
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
        if (field == 3) st.group = static_cast<pid_t>(value);
        else st.cpu_ticks += value;
    }
    return st;
}

std::uint64_t parse_io(std::string_view text) {
    std::uint64_t total = 0;
    while (!text.empty()) {
        const auto nl = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(std::min(nl + 1, text.size()));
        for (const std::string_view key : {"rchar: ", "wchar: "}) {
            if (!line.starts_with(key)) continue;
            std::uint64_t value = 0;
            const auto digits = line.substr(key.size());
            if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc()) total += value;
        }
    }
    return total;
}

namespace {

// A /proc file of one process whole (a few hundred bytes); empty when it
// cannot be read, as once the process has ended.
std::string read_proc(const std::string& path) { return base::file::read_capped(path, 64u << 10).value_or(std::string()); }

}  // namespace

std::ostream& operator<<(std::ostream& out, const Activity& a) {
    return out << "{cpu_ticks " << a.cpu_ticks << ", io_bytes " << a.io_bytes << (a.busy ? ", busy" : "")
               << ", alive " << a.alive << "}";
}

std::ostream& operator<<(std::ostream& out, const ProcessStat& st) {
    return out << "{state " << (st.state ? st.state : '?') << ", group " << st.group << ", cpu_ticks " << st.cpu_ticks
               << "}";
}

namespace {

// Each numbered entry of a /proc folder (processes, or one process's threads);
// false when the folder cannot be read.
template <class Each>
bool each_numbered(const std::string& folder, Each each) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        each(folder + "/" + std::string(name));
    }
    ::closedir(dir);
    return true;
}

}  // namespace

std::optional<Activity> activity(pid_t group, const std::filesystem::path& proc) {
    std::optional<Activity> total;
    const bool listed = each_numbered(proc.native(), [&](const std::string& at) {
        // A process that ends between the listing and the read is simply not counted.
        const auto st = parse_stat(read_proc(at + "/stat"));
        if (!st || st->group != group) return;
        if (!total) total.emplace();
        total->cpu_ticks += st->cpu_ticks;
        total->io_bytes += parse_io(read_proc(at + "/io"));
        // Each thread's state: the process's own is its main thread's, which
        // may sleep (or have ended) while another works.
        bool threads = false, busy = false, alive = false;
        each_numbered(at + "/task", [&](const std::string& task) {
            const auto t = parse_stat(read_proc(task + "/stat"));
            if (!t) return;
            threads = true;
            busy = busy || t->state == 'R' || t->state == 'D';
            alive = alive || (t->state != 'Z' && t->state != 'X');
        });
        if (!threads) {
            busy = st->state == 'R' || st->state == 'D';
            alive = st->state != 'Z' && st->state != 'X';
        }
        total->busy = total->busy || busy;
        if (alive) ++total->alive;
    });
    return listed ? total : std::nullopt;
}

}  // namespace process
