#include "desktop/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "filetest/temp_dir.hpp"
#include "process/child.hpp"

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

TEST(SignalWatchDeathTest, OnceTheExitIsUnderWayAFirstSignalEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            desktop::SignalWatch::block_in_process();
            auto watch = desktop::SignalWatch::start({});
            if (!watch) ::_exit(3);
            watch->exit_begun();
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            ::_exit(4);  // not reached
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "signal during the exit: ending at once");
}

TEST(SignalWatchDeathTest, AfterTheWatcherASignalTakesItsDefaultCourse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            desktop::SignalWatch::block_in_process();
            { auto watch = desktop::SignalWatch::start({}); }  // joined
            ::kill(::getpid(), SIGTERM);  // pending while blocked
            desktop::SignalWatch::unblock();
            ::_exit(4);  // not reached: delivered as the mask opens
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalWatch, StopsItsThreadWithoutASignal) {
    desktop::SignalWatch::block_in_process();
    auto watch = desktop::SignalWatch::start({});
    ASSERT_TRUE(watch.has_value());
    EXPECT_FALSE(watch->requested());
    // Leaving scope joins the watcher; a hang here would time the test out.
}

TEST(SignalWatchDeathTest, TheSecondSignalLeavesNoChildAndNoScratchFile) {
    // Forked where it stands, so both sides share the folder below; this process
    // has no other thread at that point.
    GTEST_FLAG_SET(death_test_style, "fast");
    // What the ended process leaves running comes to this one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    filetest::TempDir tmp{"nivra-signals"};
    const std::filesystem::path dir = tmp.path();
    ::setenv("TMPDIR", dir.c_str(), 1);  // the scratch WAVs' folder, in the process below
    EXPECT_EXIT(
        {
            desktop::SignalWatch::block_in_process();
            auto scratch = std::make_shared<desktop::leftovers::Scratch>();
            auto watch = desktop::SignalWatch::start({}, scratch);
            if (!watch) ::_exit(3);
            std::ofstream(dir / "video.mp4.part") << "partial";
            scratch->add(dir / "video.mp4.part");
            std::ofstream(dir / "kept.mp4") << "dropped from the scratch list";
            scratch->add(dir / "kept.mp4");
            scratch->drop(dir / "kept.mp4");
            auto child = process::Child::spawn({"sleep", "60"});
            if (!child) ::_exit(4);
            std::ofstream(dir / "child") << child->pid();
            std::ofstream(dir / ("nivra-export-" + std::to_string(::getpid()) + "-0.wav")) << "RIFF";
            ::kill(::getpid(), SIGTERM);
            if (!wait_for([&] { return watch->requested(); })) ::_exit(5);
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            ::_exit(6);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "second signal");
    ::unsetenv("TMPDIR");
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().filename().native().rfind("nivra-export-", 0), 0u) << e.path();
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4.part"));
    EXPECT_TRUE(std::filesystem::exists(dir / "kept.mp4"));

    // Killed and reaped: nothing came to this process, running or not.
    siginfo_t info{};
    const int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
    EXPECT_TRUE(r < 0 && errno == ECHILD) << "the child outlived the program";
    if (r == 0) {
        pid_t pid = 0;
        std::ifstream(dir / "child") >> pid;
        if (pid > 0) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
