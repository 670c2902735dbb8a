// The window library (GLFW on X11) behind the shell's own terms: key codes
// become keys::Event, button codes become flags, and nothing GLFW leaves this file.

#include "desktop/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"

namespace desktop::window {
namespace {

// Asks for the window to be shown (at the end of the file, with Xlib).
void map(GLFWwindow* window);
// Waits until the X server has sent something, `wake` was called or `until`
// has come (at the end of the file, with Xlib).
void wait_for_events(Instant until);
// Asks for fullscreen over `area` (on) or for the window back as `area` says
// (off), without waiting (at the end of the file, with Xlib).
void ask_fullscreen(GLFWwindow* window, bool on, Placement area);

// GLFW's error texts carry outside text (the DISPLAY value it could not
// open), so they reach the log escaped, as every outside text does.
std::string shown_error(const char* description) {
    return description ? base::text::escaped(description) : std::string("unknown error");
}

// The pump's second way to wake up, beside the X connection: an eventfd made
// once for the process and never closed, so that a wake from any thread makes
// no window-system call. Every call on the connection is then the main
// thread's, so a lost connection is found there, where App::display_lost can
// finish the export; a call on another thread (the signal watcher, the
// encoder's writer) could meet the loss first, and in the handler there it
// could not touch the job the main thread is using.
int wake_fd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

std::string last_error() {
    const char* description = nullptr;
    glfwGetError(&description);
    return shown_error(description);
}

Glue* glue(GLFWwindow* w) { return static_cast<Glue*>(glfwGetWindowUserPointer(w)); }

keys::Key key_of(int key) {
    switch (key) {
        case GLFW_KEY_F1: return keys::Key::F1;
        case GLFW_KEY_F2: return keys::Key::F2;
        case GLFW_KEY_F3: return keys::Key::F3;
        case GLFW_KEY_F4: return keys::Key::F4;
        case GLFW_KEY_F11: return keys::Key::F11;
        case GLFW_KEY_ESCAPE: return keys::Key::Escape;
        case GLFW_KEY_SPACE: return keys::Key::Space;
        case GLFW_KEY_LEFT: return keys::Key::Left;
        case GLFW_KEY_RIGHT: return keys::Key::Right;
        case GLFW_KEY_UP: return keys::Key::Up;
        case GLFW_KEY_DOWN: return keys::Key::Down;
        case GLFW_KEY_HOME: return keys::Key::Home;
        default: return keys::Key::Other;
    }
}

keys::Event key_event(int key, int scancode, int action, int mods) {
    keys::Event e;
    e.key = key_of(key);
    e.code = key;
    e.modifiers = {(mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_ALT) != 0,
                   (mods & GLFW_MOD_SUPER) != 0};
    e.state = action == GLFW_PRESS ? keys::State::Press
              : action == GLFW_REPEAT ? keys::State::Repeat
                                      : keys::State::Release;
    // The layout's text only matters to the Ctrl shortcuts; asking for it for
    // other keys can raise a window-system error for keys without a name.
    if (e.state == keys::State::Press && (e.modifiers.control || e.modifiers.super))
        if (const char* name = glfwGetKeyName(key, scancode)) e.text = name;
    return e;
}

}  // namespace

void terminate() { glfwTerminate(); }

void Destroy::operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }

std::expected<Handle, std::string> create_main() {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    // Hidden until the loop reads its events (show): a window on screen that
    // reads none leaves a close request waiting for the whole GPU set-up.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(960, 540, "Nivra", nullptr, nullptr);
    if (!window) return std::unexpected(last_error());
    glfwMakeContextCurrent(window);
    return Handle(window);
}

void install_callbacks(GLFWwindow* window, Glue* g) {
    glfwSetWindowUserPointer(window, g);
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        glue(w)->app->on_resize(width, height);
    });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        glfwSetWindowShouldClose(w, GLFW_FALSE);  // the exit path closes it
        glue(w)->app->on_close(*glue(w)->loop);
    });
    glfwSetDropCallback(window, [](GLFWwindow* w, int count, const char** paths) {
        for (int i = 0; i < count; ++i) glue(w)->app->on_drop(paths[i]);
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        glue(w)->app->on_key(key_event(key, scancode, action, mods));
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int codepoint) {
        glue(w)->app->on_char(static_cast<char32_t>(codepoint));
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) { glue(w)->app->on_focus(focused != 0); });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) { glue(w)->app->on_cursor(x, y); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        if (entered) glue(w)->app->on_cursor_entered();
        else glue(w)->app->on_cursor_left();
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) { glue(w)->app->on_scroll(dx, dy); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
        if (action == GLFW_PRESS || action == GLFW_RELEASE)
            glue(w)->app->on_mouse_button(button, action == GLFW_PRESS);
    });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) { glue(w)->app->on_iconify(iconified); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { glue(w)->app->on_refresh(); });
}

void show(GLFWwindow* window) {
    if (visible(window)) return;  // what glfwShowWindow skips
    map(window);
    glfwFocusWindow(window);
}

void hide(GLFWwindow* window) { glfwHideWindow(window); }

bool visible(GLFWwindow* window) { return glfwGetWindowAttrib(window, GLFW_VISIBLE); }

void pump(const EventLoop& loop) {
    if (loop.mode == EventLoop::Mode::Poll) {
        glfwPollEvents();
        return;
    }
    wait_for_events(loop.wake_at);
    glfwPollEvents();
}

void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd(), &one, sizeof one);  // a full counter wakes the pump as well
}

bool transparent(GLFWwindow* window) { return glfwGetWindowAttrib(window, GLFW_TRANSPARENT_FRAMEBUFFER); }

float content_scale(GLFWwindow* window) {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(window, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

bool iconified(GLFWwindow* window) { return glfwGetWindowAttrib(window, GLFW_ICONIFIED); }
void iconify(GLFWwindow* window) { glfwIconifyWindow(window); }
void restore(GLFWwindow* window) {
    if (iconified(window))
        map(window);
    else
        glfwRestoreWindow(window);  // un-maximises: a message to the window manager, no wait
}

Size framebuffer_size(GLFWwindow* window) {
    Size s;
    glfwGetFramebufferSize(window, &s.width, &s.height);
    return s;
}

Rect frame(GLFWwindow* window) {
    Rect r;
    glfwGetWindowPos(window, &r.x, &r.y);
    glfwGetWindowSize(window, &r.width, &r.height);
    return r;
}

Placement placement(GLFWwindow* window) {
    const Rect r = frame(window);
    Placement p{{r.width, r.height}, std::nullopt};
    if (visible(window)) p.at = Point{r.x, r.y};
    return p;
}

void set_title(GLFWwindow* window, const std::string& title) { glfwSetWindowTitle(window, title.c_str()); }

void present(GLFWwindow* window) { glfwSwapBuffers(window); }

bool extension_supported(const char* name) { return glfwExtensionSupported(name); }

void swap_interval(int interval) { glfwSwapInterval(interval); }

namespace {

// The area of the monitor the window's centre is on (else the primary one's),
// in its current mode.
Rect monitor_area(GLFWwindow* window) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    const Rect r = frame(window);
    const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    std::optional<Rect> primary;
    for (int i = 0; i < count; ++i) {
        Rect m;
        glfwGetMonitorPos(monitors[i], &m.x, &m.y);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (!mode) continue;
        m.width = mode->width;
        m.height = mode->height;
        if (cx >= m.x && cy >= m.y && cx < m.x + m.width && cy < m.y + m.height) return m;
        if (monitors[i] == glfwGetPrimaryMonitor()) primary = m;
    }
    return primary.value_or(r);
}

}  // namespace

void go_fullscreen(GLFWwindow* window) {
    const Rect m = monitor_area(window);
    ask_fullscreen(window, true, {{m.width, m.height}, Point{m.x, m.y}});
}

void go_windowed(GLFWwindow* window, Placement windowed) { ask_fullscreen(window, false, windowed); }

}  // namespace desktop::window

// Xlib last: its macros (None, Status, Bool, ...) would clash with the code above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace desktop::window {
namespace {

// Maps the window, which for an iconified one asks the window manager to
// restore it (ICCCM). GLFW 3.3's own show and restore map it too, then wait for
// it to become visible, and while any other event is queued that wait spins
// without its time limit: a window the window manager does not show kept them
// at a full core for ever. Here nothing waits; the pump reports what came of
// the request.
void map(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    XMapWindow(display, glfwGetX11Window(window));
    XFlush(display);
}

// The 32-bit items of a window's property of the given type; none when it is
// absent, of another type or the window is gone.
std::vector<unsigned long> property(Display* display, ::Window window, Atom name, Atom type) {
    Atom got = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, name, 0, 1024, False, type, &got, &format, &count, &after, &data) !=
        Success)
        return items;
    if (data && got == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);  // Xlib widens 32-bit items to long
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

// The same, of a window that may be gone (one a window manager named before it
// ended): the error that reading it then raises is swallowed, where Xlib's
// default handler would end the process.
std::vector<unsigned long> property_of_any(Display* display, ::Window window, Atom name, Atom type) {
    XSync(display, False);  // errors of earlier requests meet the handler they were made under
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto items = property(display, window, name, type);
    XSync(display, False);
    XSetErrorHandler(previous);
    return items;
}

bool contains(const std::vector<unsigned long>& items, unsigned long item) {
    for (const unsigned long i : items)
        if (i == item) return true;
    return false;
}

// Whether a window manager runs that takes EWMH's fullscreen state: it names a
// check window on the root, the window names itself back (what a window
// manager that ended left on the root names a window that is gone, or another
// one), and the root lists the state among those it supports. The check
// window may be gone.
bool wm_takes_fullscreen(Display* display, Atom fullscreen) {
    const ::Window root = DefaultRootWindow(display);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const auto named = property(display, root, check, XA_WINDOW);
    if (named.size() != 1) return false;
    if (property_of_any(display, named[0], check, XA_WINDOW) != named) return false;
    const auto supported = property(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM);
    return contains(supported, XInternAtom(display, "_NET_WM_STATE", False)) && contains(supported, fullscreen);
}

// ICCCM: a window manager marks each window it manages with WM_STATE; one
// without it (or marked withdrawn) is not managed, and the window manager reads
// its initial state from its own properties when it is mapped.
bool withdrawn(Display* display, ::Window window) {
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const auto state = property(display, window, wm_state, wm_state);
    return state.empty() || state[0] == WithdrawnState;
}

// The window at `area`'s size, and at its place when it has one; else where it
// is, or where a window manager puts it.
void place(Display* display, ::Window window, Placement area) {
    const auto width = static_cast<unsigned>(area.size.width), height = static_cast<unsigned>(area.size.height);
    if (area.at) XMoveResizeWindow(display, window, area.at->x, area.at->y, width, height);
    else XResizeWindow(display, window, width, height);
}

void ask_fullscreen(GLFWwindow* glfw_window, bool on, Placement area) {
    Display* display = glfwGetX11Display();
    const ::Window window = glfwGetX11Window(glfw_window);
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    if (!on) {
        // A window that went fullscreen without a window manager is managed again.
        XSetWindowAttributes attributes{};
        attributes.override_redirect = False;
        XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
    }
    if (wm_takes_fullscreen(display, fullscreen)) {
        if (withdrawn(display, window)) {
            // The initial state, read when the window is mapped.
            auto states = property(display, window, state, XA_ATOM);
            std::erase(states, fullscreen);
            if (on) states.push_back(fullscreen);
            XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
        }
        // Also to a window that seems withdrawn: the window manager may have
        // read its property already, on its way to managing a window just shown.
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = window;
        message.xclient.message_type = state;
        message.xclient.format = 32;
        message.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
        message.xclient.data.l[1] = static_cast<long>(fullscreen);
        message.xclient.data.l[3] = 1;  // from an application
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureNotifyMask | SubstructureRedirectMask,
                   &message);
        if (!on) place(display, window, area);
    } else {
        if (on) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
        }
        place(display, window, area);
        if (on) XRaiseWindow(display, window);
    }
    XFlush(display);
}

// Every lost connection to the X server takes one way. Xlib's process-wide
// handler would exit before anything is cleaned up, so it gives way to one
// that only returns; then the display's exit handler `end`, which must not
// return, ends the process with `data`, on whichever thread found the
// connection gone.
void on_lost_connection(Display* display, XIOErrorExitHandler end, void* data) {
    XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(display, end, data);
}

// The run cannot go on without the server: App::display_lost ends it.
void to_app(Display* display, App* app) {
    on_lost_connection(display, [](Display*, void* a) { static_cast<App*>(a)->display_lost(); }, app);
}

// GLFW 3.3's start reads the window the root's _NET_SUPPORTING_WM_CHECK names
// with its X error handler grabbed, and when that window has no such name of
// its own (it is gone, or it is another window now) it returns without letting
// the handler go: its next grab, making the window, fails an assertion and
// aborts. A window manager that ended without its clean-up leaves such a name,
// which says nothing true (a running one names its own check window, and that
// window names itself), so it is removed before GLFW looks, with the server
// grabbed so that no window manager sets it meanwhile. A window that names
// some other window is left alone: GLFW's start lets its handler go then.
void forget_stale_wm_check(Display* display) {
    const ::Window root = DefaultRootWindow(display);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    XGrabServer(display);
    const auto named = property(display, root, check, XA_WINDOW);
    if (!named.empty() && property_of_any(display, named[0], check, XA_WINDOW).empty()) {
        XDeleteProperty(display, root, check);
        log::desktop()->warn("window: the root window names {:#x} as its window manager's check window, which is "
                             "gone or has no such name of its own (a window manager ended without its clean-up): "
                             "the root's name is removed, since the window library cannot start with it",
                             named[0]);
    }
    XUngrabServer(display);
    XSync(display, False);
}

void wait_for_events(Instant until) {
    Display* display = glfwGetX11Display();
    // What glfwWaitEventsTimeout does, with the wake's eventfd beside the
    // connection. XPending flushes the requests made and reads what came.
    while (!XPending(display)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wake_fd(), &count, sizeof count);
            return;
        }
    }
}

}  // namespace

std::expected<void, std::string> init(App* app) {
    glfwSetErrorCallback(
        [](int, const char* description) { log::desktop()->debug("glfw: {}", shown_error(description)); });
    if (wake_fd() < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    // A connection of its own for the clean-up, kept open until GLFW's is made:
    // were the program the server's only client (a plain Xvfb), closing it
    // first would leave the server with none, and it resets (or ends, with
    // -terminate) as GLFW's connection comes.
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> early(XOpenDisplay(nullptr), &XCloseDisplay);
    if (early) {  // else GLFW's start says why
        if (app) to_app(early.get(), app);
        forget_stale_wm_check(early.get());
    }
    if (!glfwInit()) return std::unexpected(last_error());
    // At once: the start that follows may start an encoder and write scratch
    // files, which a lost server must not leave behind.
    if (app) to_app(glfwGetX11Display(), app);
    return {};
}

void lost_connection_ends_with(int status) {
    Display* display = glfwGetX11Display();
    if (!display) return;
    // The status travels in the handler's own argument: nothing else is left to hold it.
    on_lost_connection(
        display,
        [](Display*, void* s) {
            const int status = static_cast<int>(reinterpret_cast<std::intptr_t>(s));
            log::desktop()->warn(
                "window: the connection to the X server was lost at the end of the run, ending with {}", status);
            ::_exit(status);
        },
        reinterpret_cast<void*>(static_cast<std::intptr_t>(status)));
}

}  // namespace desktop::window
