#include "desktop/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace {
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
}  // namespace

TEST(SignalWatchDeathTest, FirstSignalAsksToCloseSecondEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            desktop::SignalWatch::block_in_process();
            std::atomic<int> woken{0};
            auto watch = desktop::SignalWatch::start([&] { woken.fetch_add(1); });
            if (!watch) ::_exit(3);
            ::kill(::getpid(), SIGTERM);
            if (!wait_for([&] { return watch->requested() && woken.load() == 1; })) ::_exit(4);
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            ::_exit(5);  // not reached: the second signal ends the process
        },
        ::testing::ExitedWithCode(128 + SIGINT), "second signal");
}

TEST(SignalWatch, StopsItsThreadWithoutASignal) {
    desktop::SignalWatch::block_in_process();
    auto watch = desktop::SignalWatch::start({});
    ASSERT_TRUE(watch.has_value());
    EXPECT_FALSE(watch->requested());
    // Leaving scope joins the watcher; a hang here would time the test out.
}
