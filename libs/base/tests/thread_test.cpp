/*
 * Exercises base::thread through what callers observe. A Thread's body receives a Stop whose
 * descriptor wakes a blocked poll. Destroying, stopping or move-assigning over a Thread requests
 * that stop and joins the body. A start that cannot get a descriptor fails without running the
 * body. Retired drops only the threads that have ended until stop_all joins the rest, and a
 * Waker's descriptor stays readable from wake until clear.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/thread.hpp"

namespace {

using base::thread::Stop;
using base::thread::Thread;
using namespace std::chrono_literals;

TEST(Thread, DestroyingStopsABodyBlockedInPollAndJoinsIt) {
    std::atomic<bool> returned{false};
    std::atomic<bool> polling{false};
    {
        auto t = Thread::start("poller", [&](const Stop& stop) {
            pollfd p{stop.fd(), POLLIN, 0};
            // Set before the loop so the test only leaves its scope once the body is running; the
            // destructor then has to interrupt the infinite poll rather than race the start.
            polling = true;
            while (!stop.requested()) ::poll(&p, 1, -1);  // no timeout: only the stop wakes it
            returned = true;
        });
        ASSERT_TRUE(t.has_value()) << t.error();
        while (!polling) std::this_thread::yield();
        EXPECT_FALSE(t->finished());
    }
    // The destructor waited for the body.
    EXPECT_TRUE(returned);
}

TEST(Thread, FinishedBodyIsSeenAndStoppingItDoesNotWait) {
    std::atomic<int> runs{0};
    auto t = Thread::start("once", [&](const Stop& stop) {
        EXPECT_FALSE(stop.requested());
        ++runs;
    });
    ASSERT_TRUE(t.has_value());
    while (!t->finished()) std::this_thread::yield();
    // The body has already returned, so this joins at once; the second call shows stop is
    // repeatable on a stopped thread.
    t->stop();
    t->stop();
    EXPECT_EQ(runs, 1);
    // A default-constructed Thread has no body and counts as finished.
    EXPECT_TRUE(Thread().finished());
}

TEST(Thread, WaitForEndsAtTheTimeoutOrAtTheStopRequest) {
    std::atomic<bool> timed_out{false};
    std::atomic<bool> stopped_early{false};
    std::atomic<bool> first_wait_over{false};
    auto t = Thread::start("sleeper", [&](const Stop& stop) {
        // wait_for answers false when the timeout ran out and true when a stop was requested, so
        // the second wait of 1h must end early.
        timed_out = !stop.wait_for(1ms);
        first_wait_over = true;
        stopped_early = stop.wait_for(1h);
    });
    ASSERT_TRUE(t.has_value());
    while (!first_wait_over) std::this_thread::yield();
    const auto asked = std::chrono::steady_clock::now();
    t->request_stop();
    t->stop();
    // A full minute of slack still proves the 1h wait did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1min);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(stopped_early);
}

TEST(Thread, MoveAssigningOverARunningThreadStopsItFirst) {
    std::atomic<bool> first_returned{false};
    auto first = Thread::start("first", [&](const Stop& stop) {
        stop.wait_for(1h);
        first_returned = true;
    });
    auto second = Thread::start("second", [](const Stop& stop) { stop.wait_for(1h); });
    ASSERT_TRUE(first && second);
    Thread held = std::move(*first);
    // Assigning over the running thread stops and joins the first body before taking the second,
    // which the end of the test stops.
    held = std::move(*second);
    EXPECT_TRUE(first_returned);
    EXPECT_FALSE(held.finished());
}

TEST(Thread, NameIsCutToWhatLinuxKeeps) {
    char seen[32] = {};
    auto t = Thread::start("sound-preview-output", [&](const Stop&) {
        ::pthread_getname_np(::pthread_self(), seen, sizeof seen);
    });
    ASSERT_TRUE(t.has_value());
    // stop joins the body, so seen is written before it is read.
    t->stop();
    // Twenty characters cut to fifteen, since Linux keeps 16 bytes including the terminator.
    EXPECT_STREQ(seen, "sound-preview-o");
}

TEST(Thread, FailedStartIsAnErrorAndTheBodyNeverRuns) {
    // Run where no descriptor can be opened, in a child so the test process keeps its limits.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With a descriptor limit of zero, the stop descriptor cannot be made, and the error is
        // the text of EMFILE.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_NOFILE, &none);
        bool ran = false;
        auto t = Thread::start("never", [&](const Stop&) { ran = true; });
        const bool ok = !t.has_value() && t.error() == "Too many open files" && !ran;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Retired, ReapsEndedThreadsWithoutWaitingAndJoinsTheRestAtTheEnd) {
    std::atomic<bool> release{false};
    std::atomic<int> returned{0};
    base::thread::Retired retired;
    {
        // One that ends as soon as it is asked to stop...
        auto quick = Thread::start("quick", [&](const Stop& stop) {
            // Returns only after a stop request, so quick ends only once Retired has asked it to.
            while (!stop.wait_for(1h)) {
            }
            ++returned;
        });
        // ...and one still busy with work it cannot interrupt.
        auto busy = Thread::start("busy", [&](const Stop&) {
            while (!release) std::this_thread::sleep_for(1ms);
            ++returned;
        });
        ASSERT_TRUE(quick && busy);
        retired.adopt(std::move(*quick));
        retired.adopt(std::move(*busy));
    }
    EXPECT_EQ(retired.size(), 2u);
    // reap never waits for the busy one; the quick one goes once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Bounded by the deadline so that a reap that never drops quick fails the test instead of
    // hanging.
    while (retired.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        retired.reap();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(retired.size(), 1u);
    EXPECT_EQ(returned, 1);
    // busy ignores the stop, so it is released first or stop_all would wait for ever.
    release = true;
    retired.stop_all();
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(retired.size(), 0u);
}

TEST(Waker, StaysReadableUntilCleared) {
    auto w = base::thread::Waker::create();
    ASSERT_TRUE(w.has_value());
    pollfd p{w->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    w->wake();
    // Wakes do not add up: one clear below makes the descriptor unreadable again.
    w->wake();
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    w->clear();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
