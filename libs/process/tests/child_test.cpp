#include "process/child.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "filetest/temp_dir.hpp"
#include "proctest/pidfd.hpp"

namespace fs = std::filesystem;

namespace {

struct Scratch {
    filetest::TempDir tmp{"nivra-process"};
    const fs::path dir = tmp.path();
    std::string script(const std::string& name, const std::string& body) const {
        const fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.native();
    }
};

// Reads a non-blocking descriptor to its end.
std::string drain(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) == 0) return out + "(timed out)";
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EAGAIN) return out;
    }
}

// Whether the process behind `pidfd` has ended, waiting at most `ms` for it.
bool ended(int pidfd, int ms) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

TEST(Child, PipesTheChosenStreamsAndNothingElse) {
    // A descriptor of ours that must not leak into the child.
    int leak[2];
    ASSERT_EQ(::pipe2(leak, O_CLOEXEC), 0);
    auto child = process::Child::spawn({"cat"},
                                       {process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe});
    ASSERT_TRUE(child.has_value()) << child.error();
    base::file::Fd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
    ASSERT_TRUE(in && out && err);
    EXPECT_FALSE(child->take_stdin());  // taken once
    // What the child holds, by target: its three pipe ends and nothing of ours.
    // (cat's own files come and go while it starts: an entry may vanish.)
    auto target = [](const fs::path& link) {
        std::error_code ec;
        return fs::read_symlink(link, ec).native();
    };
    std::vector<std::string> held;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
        held.push_back(target(e.path()));
    const auto self = fs::path("/proc/self/fd");
    for (int fd : {leak[0], leak[1], in.get(), out.get(), err.get()}) {
        const auto ours = target(self / std::to_string(fd));
        const bool is_std_pipe = fd == in.get() || fd == out.get() || fd == err.get();
        // A pipe shows as the same "pipe:[inode]" at both ends: the child holds the
        // other end of each standard pipe, never the leak pipe.
        EXPECT_EQ(std::count(held.begin(), held.end(), ours), is_std_pipe ? 1 : 0) << ours;
    }
    EXPECT_EQ(::write(in.get(), "hello", 5), 5);
    in.reset();
    EXPECT_EQ(drain(out.get()), "hello");
    EXPECT_EQ(drain(err.get()), "");
    const auto status = child->wait_after_end();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(process::describe_status(*status), "exit status 0");
    ::close(leak[0]);
    ::close(leak[1]);
}

TEST(Child, KillStopsTheWholeGroupEvenWhenSigtermIsIgnored) {
    Scratch s;
    const auto pidfile = s.dir / "grandchild";
    const auto prog = s.script("parent", "trap '' TERM\nsleep 30 &\necho $! > " + pidfile.native() + "\nwait");
    base::file::Fd child_end, grandchild_end;
    {
        auto child = process::Child::spawn({prog});
        ASSERT_TRUE(child.has_value());
        EXPECT_EQ(::getpgid(child->pid()), child->pid());  // a group of its own
        auto exit_fd = child->exit_fd();
        ASSERT_TRUE(exit_fd.has_value()) << exit_fd.error();
        child_end = std::move(*exit_fd);
        pid_t grandchild = 0;
        for (int i = 0; i < 300 && grandchild == 0; ++i) {
            std::ifstream(pidfile) >> grandchild;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(grandchild, 0);
        // Its parent waits for it, so the id is still its own.
        grandchild_end.reset(proctest::pidfd_open(grandchild));
        ASSERT_TRUE(grandchild_end);
        EXPECT_FALSE(ended(child_end.get(), 0));
    }  // dropped: killed and reaped
    EXPECT_TRUE(ended(child_end.get(), 0));
    EXPECT_TRUE(proctest::reaped(child_end.get()));
    EXPECT_TRUE(ended(grandchild_end.get(), 10'000));
}

TEST(Child, WaitStatuses) {
    EXPECT_FALSE(process::Child::spawn({"no-such-program-here"}).has_value());

    auto sleeper = process::Child::spawn({"sleep", "30"});
    ASSERT_TRUE(sleeper.has_value());
    EXPECT_FALSE(sleeper->try_wait().has_value());
    ::kill(sleeper->pid(), SIGKILL);
    const auto status = sleeper->wait_after_end();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(process::describe_status(*status), "killed by signal 9 (Killed)");
    EXPECT_EQ(sleeper->pid(), -1);
    EXPECT_FALSE(sleeper->wait_after_end().has_value());
    EXPECT_FALSE(sleeper->exit_fd().has_value());  // reaped: the id may be another's now
}

TEST(Child, WaitUnlessEndsAtTheEndOrTheInterruptAndAReleasedChildRunsOn) {
    auto interrupt = base::thread::Waker::create();
    ASSERT_TRUE(interrupt.has_value()) << interrupt.error();
    // Not interrupted: the child's own end, reaped.
    auto quick = process::Child::spawn({"sh", "-c", "exit 3"});
    ASSERT_TRUE(quick.has_value());
    const auto done = quick->wait_unless(interrupt->fd());
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ(process::describe_status(**done), "exit status 3");
    EXPECT_EQ(quick->pid(), -1);

    // Interrupted: the child runs on; let go, it outlives its `Child`.
    pid_t pid = -1;
    base::file::Fd sleeper_end;
    {
        auto sleeper = process::Child::spawn({"sleep", "30"});
        ASSERT_TRUE(sleeper.has_value());
        sleeper_end.reset(proctest::pidfd_open(sleeper->pid()));
        ASSERT_TRUE(sleeper_end);
        interrupt->wake();
        const auto stopped = sleeper->wait_unless(interrupt->fd());
        ASSERT_TRUE(stopped.has_value()) << stopped.error();
        EXPECT_FALSE(stopped->has_value());
        pid = sleeper->release();
        EXPECT_EQ(sleeper->pid(), -1);
    }  // dropping a released child touches it no more
    EXPECT_FALSE(ended(sleeper_end.get(), 0));
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(Child, AnEndedChildsStatusIsReadWithoutReapingIt) {
    struct Case {
        const char* script;
        const char* status;
    } cases[] = {
        {"exit 3", "exit status 3"},
        {"kill -TERM $$", "killed by signal 15 (Terminated)"},
        {"ulimit -c 0; kill -SEGV $$", "killed by signal 11 (Segmentation fault)"},
    };
    for (const auto& c : cases) {
        auto child = process::Child::spawn({"/bin/sh", "-c", c.script});
        ASSERT_TRUE(child.has_value());
        auto exit_fd = child->exit_fd();
        ASSERT_TRUE(exit_fd.has_value()) << exit_fd.error();
        ASSERT_TRUE(ended(exit_fd->get(), 60'000)) << c.script;
        const auto seen = process::ended_status(exit_fd->get());
        ASSERT_TRUE(seen.has_value()) << c.script;
        EXPECT_EQ(process::describe_status(*seen), c.status);
        EXPECT_EQ(process::ended_status(exit_fd->get()), seen);  // asking again reaps nothing
        const auto reaped = child->wait_after_end();  // still its owner's to reap, with the same status
        ASSERT_TRUE(reaped.has_value()) << reaped.error();
        EXPECT_EQ(process::describe_status(*reaped), c.status);
        EXPECT_FALSE(process::ended_status(exit_fd->get()).has_value());
    }
    auto sleeper = process::Child::spawn({"sleep", "30"});
    ASSERT_TRUE(sleeper.has_value());
    auto exit_fd = sleeper->exit_fd();
    ASSERT_TRUE(exit_fd.has_value());
    EXPECT_FALSE(process::ended_status(exit_fd->get()).has_value());  // still running
}

TEST(Child, ActivityChangesWhileAProcessWorksAndNotWhileItWaits) {
    Scratch s;
    // A name with a space and brackets: the fields are read after the last ")".
    auto working = process::Child::spawn({s.script("spin) (1", "while :; do :; done")});
    auto waiting = process::Child::spawn({"sleep", "30"});
    ASSERT_TRUE(working.has_value() && waiting.has_value());
    // The waiting process is sampled only once it waits in its sleep (as the
    // kernel shows its system call), so no work of its start falls between
    // the samples, however long the start takes on a busy machine.
    const auto sleeping = [pid = waiting->pid()] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long call = -1;
        return in >> call && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
    };
    for (int i = 0; i < 1000 && !sleeping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sleeping()) << "sleep 30 did not reach its sleep in 10 s";
    const auto idle = process::activity(waiting->pid());
    ASSERT_TRUE(idle.has_value());

    const auto first = process::activity(working->pid());
    ASSERT_TRUE(first.has_value());
    bool changed = false;
    for (int i = 0; i < 1000 && !changed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        changed = process::activity(working->pid()) != first;
    }
    EXPECT_TRUE(changed) << "a spinning process showed no activity in 10 s";

    // Meanwhile, as long as the spinning process took to show its work, the
    // waiting one slept on: the same figures.
    ASSERT_TRUE(sleeping());
    EXPECT_EQ(process::activity(waiting->pid()), idle);

    const pid_t gone = working->pid();
    working->kill();  // reaped
    EXPECT_FALSE(process::activity(gone).has_value());
}
