// Requests to the window manager return at once, whatever it does with them:
// the pump reports what came of them.
#include "window_fixture.hpp"

using window_test::WindowTest;

// Xlib last: its macros would clash with the headers above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

// A window manager that never shows the window: a second connection takes the
// root's map requests (substructure redirect) and does nothing with them. With
// another event queued, GLFW's own show and restore waited for the window to
// appear by spinning for ever.
TEST_F(WindowTest, ShowAndRestoreAskWithoutWaitingForTheWindowManager) {
    GLFWwindow* w = app.gpu->window.get();
    Display* own = glfwGetX11Display();
    const ::Window x = glfwGetX11Window(w);
    Display* wm = XOpenDisplay(nullptr);
    ASSERT_NE(wm, nullptr);
    XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask);
    XSync(wm, False);
    const Atom note = XInternAtom(own, "NIVRA_TEST_NOTE", False);
    const auto queue_an_event = [&] {  // a property change: an event the window selects
        long value = 1;
        XChangeProperty(own, x, note, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        XSync(own, False);
    };

    ASSERT_FALSE(desktop::window::visible(w));
    queue_an_event();
    desktop::window::show(w);
    EXPECT_FALSE(desktop::window::visible(w));

    // Iconic, as a window manager marks a minimised window.
    const Atom wm_state = XInternAtom(own, "WM_STATE", False);
    long iconic[2] = {3, 0};
    XChangeProperty(own, x, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(iconic), 2);
    queue_an_event();
    ASSERT_TRUE(desktop::window::iconified(w));
    desktop::window::restore(w);
    EXPECT_FALSE(desktop::window::visible(w));
    XCloseDisplay(wm);
}
