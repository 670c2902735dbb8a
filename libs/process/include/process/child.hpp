#pragma once
// Child processes: an argument vector (never a shell), a clean signal state and
// a process group of their own, so stopping one also stops what it started.
//
// A child starts with an empty signal mask, default dispositions for SIGPIPE,
// SIGINT and SIGTERM, and its own process group. Each standard stream goes to the
// null device or to a pipe; the program's ends of the pipes are close-on-exec and
// non-blocking (callers poll them), and are taken out of the `Child` by whoever
// reads or writes them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/file.hpp"

namespace process {

using base::file::Fd;

enum class Stdio { Null, Pipe };

struct Streams {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
};

// A running child. Dropping one that was not waited for kills its whole group
// and reaps it (`kill`), so a child that ignores SIGTERM cannot freeze the caller.
class Child {
public:
    // Starts `argv[0]`, found on PATH when it holds no slash. The error is the
    // system's text.
    static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, Streams streams = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The program's ends of the piped streams; an invalid `Fd` when that stream
    // was not piped or was already taken.
    Fd take_stdin() { return std::move(in_); }
    Fd take_stdout() { return std::move(out_); }
    Fd take_stderr() { return std::move(err_); }

    // Appends whatever standard output is waiting (when it is piped and not
    // taken), without blocking.
    void read_available(std::string& out);
    // The wait status once the child has ended (reaping it), none while it runs.
    std::optional<int> try_wait();
    // Blocks until the child ends; its wait status, or the system's error text.
    std::expected<int, std::string> wait();
    // Blocks until the child ends (its wait status, reaped) or `interrupt` turns
    // readable (none: the child runs on), whichever comes first; a stop's
    // descriptor makes the wait stoppable. The system's error text.
    std::expected<std::optional<int>, std::string> wait_unless(int interrupt);
    // SIGKILL to the whole group, then reaps the child. Does nothing once reaped.
    void kill();
    // Lets the child go, neither killed nor reaped: it runs on in its group, and
    // after this program ends whoever adopts orphans reaps it. For a program on
    // its way out (until then an ended child stays a zombie). Its id; -1 once reaped.
    pid_t release() { return std::exchange(pid_, -1); }
    // A descriptor (a pidfd, close-on-exec) that turns readable (POLLIN) once the
    // child has ended, reaped or not, so another thread can wait for its end
    // without reaping it. The system's error text; an error once reaped.
    std::expected<Fd, std::string> exit_fd() const;

    // The child's id (also its group's); -1 once reaped.
    pid_t pid() const { return pid_; }

private:
    Child(pid_t pid, Fd in, Fd out, Fd err);

    pid_t pid_ = -1;
    Fd in_, out_, err_;
};

// The system's description of a wait status: "exit status 1", "killed by signal 9 (Killed)".
std::string describe_status(int status);

// The wait status of the child behind `exit_fd` (Child::exit_fd) once it has
// ended, read without reaping it, so that another thread may ask while its
// owner still reaps it; none while it runs, or once it is reaped.
std::optional<int> ended_status(int exit_fd);

// What a process has done so far: the CPU time of all its threads and the
// bytes it read and wrote through system calls. It changes while the process
// works, even when it takes no input and writes no file (an encoder busy with
// its lookahead), and stays put while it waits or is stopped.
struct Activity {
    std::uint64_t cpu_ticks = 0;  // user and system time, in clock ticks
    std::uint64_t io_bytes = 0;   // read and written; 0 where /proc hides them
    bool operator==(const Activity&) const = default;
};
// From /proc; none once the process is gone (a zombie still has one).
std::optional<Activity> activity(pid_t pid);

}  // namespace process
