#pragma once
// The one seam to the window library: the event loop's start and end, the main
// window, its callbacks routed to App, and the few window facts and changes the
// shell needs. Nothing else in the program includes the library.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/event_loop.hpp"

struct GLFWwindow;

namespace desktop {
struct App;
}

namespace desktop::window {

// Starts the window system's event loop (routing its errors to the debug log).
// With `app`, a connection to the X server lost from the first one on (the
// start included, when a command-line export may already have started its
// encoder and scratch files) goes to App::display_lost until
// lost_connection_ends_with; without, Xlib's own handler ends the process
// (tests that run no App). Every window-system call is the main thread's
// (wake makes none), so that is where a lost connection is found. A root
// window that names a window manager's check window which is gone or has no
// such name of its own (left by one that ended without its clean-up) loses
// that name first, with a warning: GLFW's start aborts on it. That is done on
// a connection of the program's own, closed only once GLFW's is made, so that
// a server with no other client (a plain Xvfb) never sees its last client
// leave during the start.
std::expected<void, std::string> init(App* app = nullptr);
// Ends it; every window must be gone.
void terminate();

struct Destroy {
    void operator()(GLFWwindow* window) const;
};
using Handle = std::unique_ptr<GLFWwindow, Destroy>;

// The main window: "Nivra", 960 x 540, transparent, with a current GL 3.3 core
// context, not yet on screen. The error is the library's description.
std::expected<Handle, std::string> create_main();
// Puts the window on screen; the caller reads its events from then on.
void show(GLFWwindow* window);
// Takes it off the screen (at exit, before waiting for what is still running).
void hide(GLFWwindow* window);
bool visible(GLFWwindow* window);

// Who the callbacks talk to; must outlive the window.
struct Glue {
    App* app = nullptr;
    EventLoop* loop = nullptr;
};
// Routes every window event to App's handlers (character and focus included,
// so no toolkit needs to install callbacks of its own).
void install_callbacks(GLFWwindow* window, Glue* glue);
// From now on a lost connection to the X server ends the process with
// `status` (_exit, after a log line) and needs nothing of App: for the end of
// a run, before App goes, whose outcome a server gone while the window system
// ends does not change. Nothing is left to clean up by then: every child of
// the run has been stopped and its scratch files deleted (what is still
// running was let go on purpose, such as a file manager).
void lost_connection_ends_with(int status);

// Handles the pending events: waits until the loop's wake-up instant, or polls.
void pump(const EventLoop& loop);
// Wakes a waiting pump, or makes the next one return at once; safe from any
// thread, and no window-system call, so it never meets a lost connection.
void wake();

struct Size {
    int width = 0;
    int height = 0;
};
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
struct Point {
    int x = 0, y = 0;
};
// A window's size, and its place on the screen once it has been shown: until
// then no one has chosen one (a window manager places a window as it maps it).
struct Placement {
    Size size;
    std::optional<Point> at;
};

bool transparent(GLFWwindow* window);
// The window's content scale (1 on a 96-dpi screen).
float content_scale(GLFWwindow* window);
bool iconified(GLFWwindow* window);
// Minimises the window; without a window manager an X window stays as it is.
void iconify(GLFWwindow* window);
// Un-minimises it.
void restore(GLFWwindow* window);
Size framebuffer_size(GLFWwindow* window);
Rect frame(GLFWwindow* window);
Placement placement(GLFWwindow* window);
void set_title(GLFWwindow* window, const std::string& title);
// Swaps the back buffer to the screen.
void present(GLFWwindow* window);

// Whether the current context has the named extension; the swap interval.
bool extension_supported(const char* name);
void swap_interval(int interval);

// Fullscreen is asked of the window manager and never waited for: GLFW 3.3's
// own call (glfwSetWindowMonitor) maps a window that is not on screen and then
// waits for it to appear, spinning for ever under a window manager that does
// not show it, and it would put a window on screen before the loop reads its
// events. So these send the request through Xlib and return, and the window
// system keeps no record of the state: the caller keeps the state it asked for
// (Gpu), since the window manager may act on a request later, or never.
//
// Borderless fullscreen over the monitor the window is on, in that monitor's
// own mode (no mode switch). With a window manager that supports EWMH's
// _NET_WM_STATE_FULLSCREEN (looked up at each request), a _NET_WM_STATE
// message asks for it; a window that is not yet managed (before show) also
// gets the state in its own _NET_WM_STATE property, which the window manager
// reads when it maps the window, so nothing maps it before show. Without one,
// the window is told to be left alone by any window manager
// (override-redirect) and covers the monitor itself.
void go_fullscreen(GLFWwindow* window);
// Back to windowed as the window was before it went fullscreen: at its size,
// and at its place when it had one. One that went fullscreen before it was
// first shown (a saved fullscreen) had none: the window manager places it,
// since the window's own (0, 0) would put a window manager's title bar above
// the screen; without a window manager it stays where it is.
void go_windowed(GLFWwindow* window, Placement windowed);

}  // namespace desktop::window
