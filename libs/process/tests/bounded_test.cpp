// Every wait on what a storage that does not answer can hold for ever (a
// killed child stuck in the kernel, a deletion) returns within its bound and
// leaves the thing behind; what can end is still waited for and reaped.
#include "base/bounded.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/child.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLimit{300};
// How much later than its bound a wait may return on a busy machine before it
// counts as a hang: the verdict is "bounded or not", not a timing.
constexpr milliseconds kHang{5000};

// A pipe whose write end the test holds: a read of the other end waits until
// the test lets it go (closes it), as a call on a frozen storage waits for it.
struct Gate {
    int read_end = -1, write_end = -1;
    Gate() {
        int fds[2];
        if (::pipe(fds) == 0) read_end = fds[0], write_end = fds[1];
    }
    void open() {
        if (write_end >= 0) ::close(std::exchange(write_end, -1));
    }
    ~Gate() {
        open();
        if (read_end >= 0) ::close(read_end);
    }
};

// Waits until `gate` opens: a copy's own write end closed first, or it would wait on itself.
int wait_at(const Gate& gate) {
    ::close(gate.write_end);
    char c;
    return ::read(gate.read_end, &c, 1) == 0 ? 0 : errno;
}

// A stand-in for a child stuck in the kernel: it waits at `gate`, with every
// signal blocked, and stays in the caller's process group, so that a SIGKILL
// to a group it would lead does not reach it.
pid_t stuck_child(const Gate& gate) {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(wait_at(gate));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

struct Held {
    const char* name;
    // Waits on what `gate` holds; whether it was left behind.
    std::function<bool(const Gate& gate)> wait;
};

TEST(Bounded, AWaitOnWhatCannotEndReturnsWithinItsBoundAndLeavesIt) {
    const Held cases[] = {
        {"a killed child that cannot end (Child::kill's reap)",
         [](const Gate& gate) {
             const pid_t pid = stuck_child(gate);
             const auto killed = process::kill_group(pid, kLimit);
             return killed.stuck && !killed.status;
         }},
        {"deletions the storage holds (Replacement::remove, an end at once's)",
         [](const Gate& gate) {
             return !base::bounded::call([&] { return wait_at(gate); }, {gate.read_end, gate.write_end}, kLimit)
                         .has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        ASSERT_GE(gate.read_end, 0);
        const auto start = Clock::now();
        auto waited = std::async(std::launch::async, [&] { return c.wait(gate); });
        if (waited.wait_for(kLimit + kHang) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting " << (kLimit + kHang).count() << " ms later";
            gate.open();  // so that the wait ends and the test can go on
            waited.wait();
            continue;
        }
        const auto took = Clock::now() - start;
        EXPECT_TRUE(waited.get()) << "not left behind";
        EXPECT_GE(took, kLimit) << "gave up before its bound";
        // What was left ends once let go, and is reaped here.
        gate.open();
        int status = 0;
        const pid_t left = ::waitpid(-1, &status, 0);
        EXPECT_GT(left, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(Bounded, WhatEndsIsWaitedForAndReaped) {
    // A child that SIGKILL ends, and one that had ended already.
    auto sleeper = process::Child::spawn({"sleep", "30"});
    ASSERT_TRUE(sleeper.has_value()) << sleeper.error();
    const auto killed = sleeper->kill();
    EXPECT_FALSE(killed.stuck);
    ASSERT_TRUE(killed.status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*killed.status) && WTERMSIG(*killed.status) == SIGKILL) << *killed.status;
    EXPECT_EQ(sleeper->pid(), -1);

    auto quitter = process::Child::spawn({"sh", "-c", "exit 3"});
    ASSERT_TRUE(quitter.has_value()) << quitter.error();
    const auto ended = base::bounded::reap_within(quitter->release(), milliseconds(10'000));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 3) << *ended;

    // The calls' result comes back: 0, or the first error number.
    EXPECT_EQ(base::bounded::call([] { return ::rmdir("/no/such/folder/here") == 0 ? 0 : errno; }), ENOENT);
    EXPECT_EQ(base::bounded::call([] { return 0; }), 0);

    // Only the descriptors kept reach the calls: one left behind holds none of
    // the program's connections open.
    Gate gate;
    const auto open_there = [&] { return ::fcntl(gate.read_end, F_GETFD) == -1 ? 0 : 1; };
    EXPECT_EQ(base::bounded::call(open_there), 0);
    EXPECT_EQ(base::bounded::call(open_there, {gate.read_end}), 1);
}

}  // namespace
