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
#include "desktop/sound.hpp"
#include "process/child.hpp"

namespace {

namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

enum class Phase { Starting, Running, Exiting };

struct Case {
    const char* what;
    Phase phase;
    // Sent in turn: each but the last must ask the window to close, the last
    // must end the process (at once; a first one during the start once the
    // start has had its grace).
    std::vector<int> signals;
    int status;
    const char* line;
};

std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

}  // namespace

// Every way a signal ends the run at once, by phase: the status is 128 + the
// signal, and no child, no scratch WAV and no registered scratch file is left
// behind. Each process below is forked where it stands, so both sides share
// the folder; this process has no other thread at that point.
TEST(SignalWatchDeathTest, EndsAtOnceWhereItMustLeavingNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // What an ended process leaves running comes to this one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const Case cases[] = {
        // No window to close yet, and the start may hang on the X server: it
        // has 2 s to reach the loop (the process below never does).
        {"starting: SIGTERM", Phase::Starting, {SIGTERM}, 128 + SIGTERM, "signal during the start: ending at once"},
        {"starting: SIGHUP", Phase::Starting, {SIGHUP}, 128 + SIGHUP, "signal during the start: ending at once"},
        {"starting: SIGTERM asks, SIGINT insists", Phase::Starting, {SIGTERM, SIGINT}, 128 + SIGINT,
         "second signal: ending at once"},
        {"running: SIGTERM asks, SIGINT insists", Phase::Running, {SIGTERM, SIGINT}, 128 + SIGINT,
         "second signal: ending at once"},
        {"running: SIGHUP asks as SIGTERM does", Phase::Running, {SIGHUP, SIGHUP}, 128 + SIGHUP,
         "second signal: ending at once"},
        {"running: SIGQUIT", Phase::Running, {SIGQUIT}, 128 + SIGQUIT, "quit signal: ending at once"},
        {"starting: SIGQUIT", Phase::Starting, {SIGQUIT}, 128 + SIGQUIT, "quit signal: ending at once"},
        {"exiting: SIGINT", Phase::Exiting, {SIGINT}, 128 + SIGINT, "signal during the exit: ending at once"},
        {"exiting: SIGHUP", Phase::Exiting, {SIGHUP}, 128 + SIGHUP, "signal during the exit: ending at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        filetest::TempDir tmp{"nivra-signals"};
        const fs::path dir = tmp.path();
        ::setenv("TMPDIR", dir.c_str(), 1);  // the scratch WAVs' folder, in the process below
        EXPECT_EXIT(
            {
                desktop::SignalWatch::block_in_process();
                auto scratch = std::make_shared<desktop::leftovers::Scratch>();
                auto watch = desktop::SignalWatch::start(
                    [&] { std::ofstream(dir / "woken", std::ios::app) << "woken\n"; }, scratch);
                if (!watch) ::_exit(3);
                if (c.phase != Phase::Starting) watch->running();
                if (c.phase == Phase::Exiting) watch->exit_begun();
                std::ofstream(dir / "video.mp4.part") << "partial";
                scratch->add(dir / "video.mp4.part");
                std::ofstream(dir / "kept.mp4") << "dropped from the scratch list";
                scratch->add(dir / "kept.mp4");
                scratch->drop(dir / "kept.mp4");
                auto child = process::Child::spawn({"sleep", "60"});
                if (!child) ::_exit(4);
                std::ofstream(dir / "child") << child->pid();
                auto wav = desktop::sound::reserve_wav(scratch);
                if (!wav) ::_exit(7);
                for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) {
                    ::kill(::getpid(), c.signals[i]);
                    if (!wait_for([&] { return watch->requested(); })) ::_exit(5);
                }
                ::kill(::getpid(), c.signals.back());
                std::this_thread::sleep_for(std::chrono::seconds(5));
                ::_exit(6);  // not reached: the last signal ends the process
            },
            ::testing::ExitedWithCode(c.status), c.line);
        ::unsetenv("TMPDIR");
        // Woken once for each signal that asked to close, and never before the
        // loop runs, when there is nothing to wake.
        EXPECT_EQ(lines_in(dir / "woken"), c.phase == Phase::Running ? c.signals.size() - 1 : 0u);
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().native().rfind("nivra-export-", 0), 0u) << e.path();
        EXPECT_FALSE(fs::exists(dir / "video.mp4.part"));
        EXPECT_TRUE(fs::exists(dir / "kept.mp4"));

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
}

TEST(SignalWatchDeathTest, AfterTheWatcherASignalTakesItsDefaultCourse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        EXPECT_EXIT(
            {
                desktop::SignalWatch::block_in_process();
                {
                    auto watch = desktop::SignalWatch::start({}, std::make_shared<desktop::leftovers::Scratch>());
                }  // joined
                ::kill(::getpid(), signo);  // pending while blocked
                desktop::SignalWatch::unblock();
                ::_exit(4);  // not reached: delivered as the mask opens
            },
            ::testing::KilledBySignal(signo), "");
    }
}

// A first signal during a start that then reaches the loop within its grace
// is kept for the loop, which closes the window the normal way.
TEST(SignalWatchDeathTest, ASignalDuringAStartThatGoesOnIsKeptForTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            desktop::SignalWatch::block_in_process();
            auto watch = desktop::SignalWatch::start({}, std::make_shared<desktop::leftovers::Scratch>());
            if (!watch) ::_exit(3);
            ::kill(::getpid(), SIGTERM);
            if (!wait_for([&] { return watch->requested(); })) ::_exit(4);
            watch->running();
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // past the start's grace
            ::_exit(watch->requested() ? 7 : 5);
        },
        ::testing::ExitedWithCode(7), "received during the start: the window closes once it is up");
}

TEST(SignalWatch, StopsItsThreadWithoutASignal) {
    desktop::SignalWatch::block_in_process();
    auto watch = desktop::SignalWatch::start({}, std::make_shared<desktop::leftovers::Scratch>());
    ASSERT_TRUE(watch.has_value());
    watch->running();
    EXPECT_FALSE(watch->requested());
    // Leaving scope joins the watcher; a hang here would time the test out.
}
