// The window library (GLFW on X11) behind the shell's own terms: key codes
// become keys::Event, button codes become flags, and nothing GLFW leaves this file.

#include "desktop/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstring>

#include "desktop/app.hpp"
#include "desktop/log.hpp"

namespace desktop::window {
namespace {

// Asks for the window to be shown (at the end of the file, with Xlib).
void map(GLFWwindow* window);
// Routes a lost connection to the X server to App::display_lost (at the end of
// the file, with Xlib).
void route_lost_connection(Glue* glue);

std::string last_error() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? description : "unknown error";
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

std::expected<void, std::string> init() {
    glfwSetErrorCallback([](int, const char* description) { log::desktop()->debug("glfw: {}", description); });
    if (!glfwInit()) return std::unexpected(last_error());
    return {};
}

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
    route_lost_connection(g);
}

void show(GLFWwindow* window) {
    if (glfwGetWindowMonitor(window) || visible(window)) return;  // what glfwShowWindow skips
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
    // The library's timeout must be positive: a wake-up instant already passed polls.
    const double wait = std::chrono::duration<double>(loop.wake_at - Clock::now()).count();
    if (wait > 0) glfwWaitEventsTimeout(wait);
    else glfwPollEvents();
}

void wake() { glfwPostEmptyEvent(); }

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

void set_title(GLFWwindow* window, const std::string& title) { glfwSetWindowTitle(window, title.c_str()); }

void present(GLFWwindow* window) { glfwSwapBuffers(window); }

bool extension_supported(const char* name) { return glfwExtensionSupported(name); }

void swap_interval(int interval) { glfwSwapInterval(interval); }

bool fullscreen(GLFWwindow* window) { return glfwGetWindowMonitor(window) != nullptr; }

namespace {

GLFWmonitor* current_monitor(GLFWwindow* window) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    const Rect r = frame(window);
    const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && cx >= mx && cy >= my && cx < mx + mode->width && cy < my + mode->height) return monitors[i];
    }
    return glfwGetPrimaryMonitor();
}

}  // namespace

void go_fullscreen(GLFWwindow* window) {
    GLFWmonitor* monitor = current_monitor(window);
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    glfwSetWindowMonitor(window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
}

void go_windowed(GLFWwindow* window, Rect r) { glfwSetWindowMonitor(window, nullptr, r.x, r.y, r.width, r.height, 0); }

}  // namespace desktop::window

// Xlib last: its macros (None, Status, Bool, ...) would clash with the code above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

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

// The run cannot go on without the server. Xlib's own handler would exit
// before the exit handler runs, so it gives way to one that only returns;
// App::display_lost runs on whichever thread found the connection gone and
// never returns.
void route_lost_connection(Glue* glue) {
    Display* display = glfwGetX11Display();
    if (!display) return;
    XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(display, [](Display*, void* g) { static_cast<Glue*>(g)->app->display_lost(); }, glue);
}

}  // namespace
}  // namespace desktop::window
