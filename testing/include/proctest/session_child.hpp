#pragma once
// A child process that a test stops (SIGSTOP) and continues (SIGCONT). ctest
// runs every test in its own process group, where a signal to the group would
// stop or continue the child behind the test's back: it runs in a session of
// its own. A pidfd taken as it starts names it, so that no signal of the
// test's reaches a process that took its pid once it had ended, and a
// continue follows only a stop of the test's own. Killed and reaped when it
// goes, unless reaped already.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proctest/pidfd.hpp"

namespace proctest {

class SessionChild {
public:
    // `argv` (its program looked up on PATH) started in a session of its own;
    // pid() is -1 when it could not start.
    static SessionChild spawn(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
        ::posix_spawnattr_destroy(&attr);
        return SessionChild(pid);
    }
    // A forked copy of this process in a session of its own: pid() is 0 in
    // the copy, which leaves by _exit.
    static SessionChild fork() {
        const pid_t pid = ::fork();
        if (pid == 0) ::setsid();
        return SessionChild(pid);
    }

    SessionChild(SessionChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)), stopped_(other.stopped_) {}
    SessionChild& operator=(SessionChild&&) = delete;
    SessionChild(const SessionChild&) = delete;
    SessionChild& operator=(const SessionChild&) = delete;
    ~SessionChild() {
        if (fd_ < 0) return;
        send(SIGKILL);
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED);
        ::close(fd_);
    }

    pid_t pid() const { return pid_; }

    // SIGSTOP; whether every thread of it has stopped within `within`, so
    // that nothing it would do later is done.
    bool stop(std::chrono::milliseconds within) {
        if (!send(SIGSTOP)) return false;
        stopped_ = true;
        for (const auto until = std::chrono::steady_clock::now() + within; !all_stopped();) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // SIGCONT after a stop of this one's; nothing once it has ended.
    void resume() {
        if (std::exchange(stopped_, false)) send(SIGCONT);
    }
    // Its wait status once it has ended within `limit` (it is reaped then);
    // none before.
    std::optional<int> ended_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        ::close(std::exchange(fd_, -1));
        return status;
    }

private:
    explicit SessionChild(pid_t pid) : pid_(pid), fd_(pid > 0 ? pidfd_open(pid) : -1) {}

    bool send(int signal) const {
        return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
    }
    // Whether every thread of it is in state T (unreaped, its pid is still its own).
    bool all_stopped() const {
        const auto tasks = std::filesystem::path("/proc") / std::to_string(pid_) / "task";
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::string line;
            std::getline(std::ifstream(task.path() / "stat"), line);
            const auto paren = line.rfind(')');
            if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'T') return false;
        }
        return !ec;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool stopped_ = false;
};

}  // namespace proctest
