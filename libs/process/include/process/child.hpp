#pragma once
// Child processes: an argument vector (never a shell), a clean signal state and
// a process group of their own, so stopping one also stops what it started.
//
// A child starts with an empty signal mask (but for the session's signals its
// caller may hold, see Bond), default dispositions for SIGPIPE, SIGINT and
// SIGTERM (and for every signal the program handles), and its own process
// group. Each standard stream goes to the null device or to a pipe; the
// program's ends of the pipes are close-on-exec and non-blocking (callers poll
// them), and are taken out of the `Child` by whoever reads or writes them.
//
// It is started by fork and exec rather than posix_spawn, so that it can be
// tied to the thread that starts it (Bond::killed_with_starting_thread):
// between the two the child makes only system calls, everything it needs (the
// streams, the places to look for the program, the argument vector) made
// before the fork. `spawn` returns once the program runs, or with the error
// that kept it from running, or after kExecWait in any case: the exec closes
// the program's close-on-exec descriptors, and a close of a file on a share
// that stops answering (FUSE, NFS) waits for it; such a child is returned as
// started, and an exec that fails later ends it with status 127.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/file.hpp"

namespace process {

using base::file::Fd;

enum class Stdio { Null, Pipe };

// What ties a child to its caller: two rules, each chosen on its own. The
// default ties it by neither: it runs on when the thread that started it or
// the whole program ends (a dialog, an opener), and a session's signals end it.
struct Bond {
    // The kernel kills it (SIGKILL, PR_SET_PDEATHSIG) when the thread that
    // started it ends, however it ends: the program killed outright or
    // crashed. For a child that would otherwise run on for ever, as an encoder
    // that never sees the end of its input does. The death signal follows the
    // *thread*, not the process: start such a child only from a thread that
    // lives as long as the child should (main). It reaches the child alone: a
    // process the child starts in turn (a wrapper script's program, unless the
    // script execs it) runs on.
    bool killed_with_starting_thread = false;
    // SIGINT, SIGTERM and SIGHUP start blocked in it: a logout or `systemctl
    // stop` signals every process of the session at once, and an encoder that
    // stopped on its own signal would cut its work where the caller did not
    // choose (its sound short of its picture); the caller, which gets the same
    // signal, ends it its own way, and SIGKILL (which the caller's `kill`
    // sends) still ends it at once. The mask is the child's to keep: a program
    // may clear it (Debian's /bin/sh clears it for itself and for every
    // command it forks, though not for one it execs).
    bool session_signals_held = false;
};

struct Streams {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // A descriptor of the caller's the child gets as its descriptor 3 (open
    // across its exec); none when negative. The caller keeps its own.
    int fd3 = -1;
};

// How a child was left by a SIGKILL to its group and a bounded wait.
struct Killed {
    // Its wait status once reaped (how it ended, when it had ended before).
    std::optional<int> status;
    // It had not ended by the wait's end: stuck in the kernel (state D, as a
    // writer on a storage that does not answer, see base/bounded.hpp), it
    // ends when the kernel lets it, and is left unreaped.
    bool stuck = false;
};

// How long `Child::kill` waits for the killed child to end: one that SIGKILL
// can end is gone within milliseconds, even on a busy machine.
inline constexpr std::chrono::milliseconds kKillWait{2000};

// How long `spawn` waits for the exec to take: one that nothing holds takes
// milliseconds, even on a busy machine.
inline constexpr std::chrono::milliseconds kExecWait{2000};

// SIGKILL to the process group `pid` leads, then a wait of at most `limit` for
// `pid` (a child of the caller, not reaped) to end, through its pidfd, and its
// reaping. Child::kill's step, for any child that leads its group.
Killed kill_group(pid_t pid, std::chrono::milliseconds limit);

class Child;

// The children a program started and has not yet reaped or let go, so that a
// program that ends at once kills those and no other process: one a shell
// forked before it exec'd the program (the reader of `2> >(tee log)`) is a
// child too, and not the program's to kill. A Child spawned with it is listed
// from its fork until it is reaped, killed or let go; a listed child is
// reaped only under the list's lock, which takes it off in the same step, so
// a number listed is always a child not yet reaped, which no other process
// can have. Any thread may spawn with it and any may end it: spawn holds the
// lock across its fork, so a child another thread starts while `end` runs is
// either listed before it or never started.
class Children {
public:
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // SIGKILL to every child listed and to its process group (what it started
    // goes too), then a wait of at most `limit` in all for them to end, each
    // reaped as it does; one stuck in the kernel is left. From then on spawn
    // starts none (its error is "the program is ending"). For a program that
    // ends now.
    void end(std::chrono::milliseconds limit);
    // The ids listed now.
    std::vector<pid_t> listed() const;

private:
    friend class Child;
    // With the lock held: whether `pid` is listed; SIGKILL to it and to its
    // group, and a pidfd to see its end by.
    bool holds(pid_t pid) const;
    Fd signal(pid_t pid);
    // Waits at most `limit` for the listed `pid` to end (through its pidfd
    // `ended`, or in steps without one) and reaps it under the lock: its wait
    // status; -1 when it is no longer listed; none while it runs.
    std::optional<int> reap_within(pid_t pid, const Fd& ended, std::chrono::milliseconds limit);
    // Reaps `pid` when it has ended (waitpid's WNOHANG), taking it off the
    // list in the same step: as waitpid, -1 (ECHILD) once it is not listed.
    pid_t reap(pid_t pid, int* status);
    void drop(pid_t pid);

    mutable std::mutex mutex_;
    std::vector<pid_t> pids_;
    bool ended_ = false;
};

// A running child. Dropping one that was not waited for kills its whole group
// and reaps it (`kill`), so a child that ignores SIGTERM cannot freeze the
// caller, nor one that SIGKILL cannot end yet.
class Child {
public:
    // Starts `argv[0]`, found on PATH when it holds no slash (as execvp looks,
    // without its fallback of running a file with no "#!" line through the
    // shell), listed in `children` when given (the program's own, which an end
    // at once kills). The error is the system's text.
    static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, Streams streams = {},
                                                   Bond bond = {}, std::shared_ptr<Children> children = nullptr);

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
    // Blocks until the child ends, without bound (its wait status, reaped), or
    // the system's error text. Only for a child whose end is known (its exit
    // descriptor turned readable) or bounded elsewhere (a short-lived tool):
    // one that a signal or a storage that does not answer holds would hold
    // the caller with it. Any other wait goes through wait_unless or kill.
    std::expected<int, std::string> wait_after_end();
    // Blocks until the child ends (its wait status, reaped) or `interrupt` turns
    // readable (none: the child runs on), whichever comes first; a stop's
    // descriptor makes the wait stoppable. The system's error text.
    std::expected<std::optional<int>, std::string> wait_unless(int interrupt);
    // SIGKILL to the whole group, then reaps the child (kill_group, waiting at
    // most kKillWait): how it was left. Does nothing once reaped or let go.
    Killed kill();
    // Lets the child go, neither killed nor reaped (nor listed: an end at once
    // leaves it): it runs on in its group, and after this program ends
    // whoever adopts orphans reaps it. For a program on its way out (until
    // then an ended child stays a zombie). Its id; -1 once reaped.
    pid_t release();
    // A descriptor (a pidfd, close-on-exec) that turns readable (POLLIN) once the
    // child has ended, reaped or not, so another thread can wait for its end
    // without reaping it. The system's error text; an error once reaped.
    std::expected<Fd, std::string> exit_fd() const;

    // The child's id (also its group's); -1 once reaped.
    pid_t pid() const { return pid_; }

private:
    Child(pid_t pid, Fd in, Fd out, Fd err, std::shared_ptr<Children> listed);
    // Reaps it (waiting for its end first when `block`), through the list
    // it is in: as waitpid.
    pid_t reap(int* status, bool block);

    pid_t pid_ = -1;
    Fd in_, out_, err_;
    std::shared_ptr<Children> listed_;  // where it is listed, when it is
};

// The system's description of a wait status: "exit status 1", "killed by signal 9 (Killed)".
std::string describe_status(int status);

// The wait status of the child behind `exit_fd` (Child::exit_fd) once it has
// ended, read without reaping it, so that another thread may ask while its
// owner still reaps it; none while it runs, or once it is reaped.
std::optional<int> ended_status(int exit_fd);

// What the processes of a group have done so far: the CPU time of all their
// threads and of the children they reaped, and the bytes they read and wrote
// through system calls (with their reaped children's). It changes while any of
// them works, even when none takes input or writes a file (an encoder busy
// with its lookahead, or run by a wrapper script that waits for it), and stays
// put while they all wait or are stopped; a process that ends and is reaped
// inside the group leaves its share with its parent, so an end is no drop.
struct Activity {
    std::uint64_t cpu_ticks = 0;  // user and system time, in clock ticks
    std::uint64_t io_bytes = 0;   // read and written; 0 where /proc hides them
    // A thread of one of them is running or waiting for a CPU (state R), or
    // blocked in the kernel (state D), as a writer is while a slow disk's
    // writeback holds it: at work, though no figure may have moved (the CPU
    // time moves in whole clock ticks, and a busy machine may give a runnable
    // thread none for a while). Every thread counts, not only the main one: an
    // encoder's main thread may sleep while its encoding threads work.
    bool busy = false;
    // How many of them still run: one with a thread that has not ended (a
    // zombie, ended but not yet reaped, does not count). Once a group's leader
    // has ended, 0 means nothing of the group runs any more.
    std::uint32_t alive = 0;
    bool operator==(const Activity&) const = default;
    // Whether the group was at work between `before` and this sample: one of
    // its figures moved (a process ended, say), or one of them is busy now.
    bool worked_since(const Activity& before) const { return *this != before || busy; }
};
// For test failures: "{cpu_ticks 3, io_bytes 10, busy, alive 2}".
std::ostream& operator<<(std::ostream& out, const Activity& a);
// For the group `group` (a Child's id leads its group), from the /proc at
// `proc`: each process's figures from /proc/PID/stat and io, its threads'
// states from /proc/PID/task/TID/stat (the process's own state where no
// thread is listed). None once no process of the group is left (a zombie
// still counts).
std::optional<Activity> activity(pid_t group, const std::filesystem::path& proc = "/proc");

// One process (or one thread) as a line of /proc/PID/stat (or
// /proc/PID/task/TID/stat) tells it.
struct ProcessStat {
    char state = 0;  // 'R', 'S', 'D', 'Z', ...
    pid_t group = 0;
    // Its user and system time and its reaped children's (utime, stime,
    // cutime, cstime), in clock ticks.
    std::uint64_t cpu_ticks = 0;
    bool operator==(const ProcessStat&) const = default;
};
// For test failures: "{state R, group 40, cpu_ticks 3}".
std::ostream& operator<<(std::ostream& out, const ProcessStat& st);
// None when `text` is not such a line. The name in brackets may hold spaces
// and brackets: the fields are read after its last ")".
std::optional<ProcessStat> parse_stat(std::string_view text);
// The bytes read and written ("rchar" and "wchar") of a /proc/PID/io text.
std::uint64_t parse_io(std::string_view text);

}  // namespace process
