// A connection to the X server lost during the start ends the run at once,
// leaving nothing behind; one lost at the end of a run, once App and the
// window glue are going or gone, ends the process with the run's own status.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "filetest/temp_dir.hpp"
#include "process/child.hpp"

// Xlib last: its macros would clash with the headers above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

// Each process below starts again from main with a connection of its own
// (threadsafe style), whose socket it shuts down under Xlib: the server is gone
// as far as Xlib can tell, and ending the window system, main's last step,
// meets that.
TEST(LostConnectionDeathTest, AtTheEndOfARunEndsWithTheRunsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        EXPECT_EXIT(
            {
                desktop::log::install();  // as the program has them: the log on standard error,
                ::signal(SIGPIPE, SIG_IGN);   // SIGPIPE ignored
                if (!desktop::window::init()) ::_exit(90);
                desktop::window::lost_connection_ends_with(status);
                ::shutdown(ConnectionNumber(glfwGetX11Display()), SHUT_RDWR);
                desktop::window::terminate();
                ::_exit(91);  // not reached: the lost connection ends the process
            },
            ::testing::ExitedWithCode(status),
            "window: the connection to the X server was lost at the end of the run, ending with " +
                std::to_string(status));
    }
}

// From the first connection on: lost during the start (here right after the
// window system's start, with nothing more made), with a child running as a
// command-line export's encoder may be and the scratch files registered as its
// temporary video is, the process ends at once with 1, the child killed and
// the files deleted. Xlib's own handler would exit(1) leaving both.
TEST(LostConnectionDeathTest, DuringTheStartEndsAtOnceLeavingNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The folder is this process's: the process below, which runs this test
    // again from its start, finds it in its environment.
    constexpr const char* kShared = "NIVRA_LOST_CONNECTION_TEST_DIR";
    std::optional<filetest::TempDir> tmp;
    if (!std::getenv(kShared)) {
        tmp.emplace("nivra-lost-connection");
        ::setenv(kShared, tmp->path().c_str(), 1);
    }
    const std::filesystem::path dir = std::getenv(kShared);
    // The video as an export writes it: in a private folder beside the
    // output, listed folder first (base/replacement.hpp, PartialVideo).
    const auto folder = dir / "o.mp4.1-00000000.tmp", video = folder / "partial.mp4", pid_file = dir / "child.pid";
    std::filesystem::create_directories(folder);
    std::ofstream(video) << "partial";
    EXPECT_EXIT(
        {
            desktop::log::install();
            ::signal(SIGPIPE, SIG_IGN);
            desktop::App app;
            app.scratch->add(folder);
            app.scratch->add(video);
            // Nothing of the test's reaches the child: the pipe that reports
            // this process's end is not close-on-exec, and held open by a
            // child left running it would keep the test waiting.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            auto encoder = process::Child::spawn({"sleep", "60"}, {}, {}, app.scratch->children());
            if (!encoder) ::_exit(92);
            std::ofstream(pid_file) << encoder->pid();
            if (!desktop::window::init(&app)) ::_exit(90);
            Display* display = glfwGetX11Display();
            ::shutdown(ConnectionNumber(display), SHUT_RDWR);
            XSync(display, False);  // the next request meets the lost connection
            ::_exit(91);            // not reached
        },
        ::testing::ExitedWithCode(1), "window: the connection to the X server was lost");
    ::unsetenv(kShared);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the scratch video or its folder stays behind";
    pid_t pid = 0;
    ASSERT_TRUE(std::ifstream(pid_file) >> pid);
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "the child stays behind";
}

// A wake from another thread (the signal watcher's on a first signal, the
// encoder's writer after a frame) needs no window-system call, so that after a
// lost connection it never meets the loss on that thread while the main thread
// finishes the export with the frames its encoder has: the connection's request
// count is the same after it. It still wakes the pump, however long that would
// wait, even when it comes before the pump waits.
TEST(LostConnectionDeathTest, AWakeFromAnotherThreadWakesThePump) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!desktop::window::init()) ::_exit(90);
            Display* display = glfwGetX11Display();
            const unsigned long next = XNextRequest(display);
            std::thread([] { desktop::window::wake(); }).join();
            if (XNextRequest(display) != next) {
                std::fprintf(stderr, "the wake made %lu X request(s)\n", XNextRequest(display) - next);
                ::_exit(92);
            }
            desktop::EventLoop loop;
            const auto start = desktop::Clock::now();
            loop.wait_until(start + std::chrono::seconds(60));
            desktop::window::pump(loop);
            // Far from the wait's end, however busy the machine.
            ::_exit(desktop::Clock::now() - start < std::chrono::seconds(30) ? 0 : 91);
        },
        ::testing::ExitedWithCode(0), "");
}
