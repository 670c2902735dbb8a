// A connection to the X server lost at the end of a run, once App and the
// window glue are going or gone, ends the process with the run's own status.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/log.hpp"
#include "desktop/window.hpp"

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
