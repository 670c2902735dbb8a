// Requests to the window manager return at once, whatever it does with them:
// the pump reports what came of them. Fullscreen is the state the program
// asked for, and a window asked to be fullscreen before it is shown is shown so.
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "window_fixture.hpp"

using window_test::WindowTest;
using namespace std::chrono_literals;

// Xlib last: its macros would clash with the headers above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

// How long a request may take before the test gives up on it: a request takes
// a few round trips to the server, one that waits for the window manager never
// returns.
constexpr auto kRequestLimit = 5s;

// What the stand-in window manager below puts on the root, taken off again.
// Left there once its connection has closed, the root would name a check
// window that is gone to whatever starts next on this display.
void forget_stand_in(Display* d);

// Ends the test process, naming the request, when it has not returned within
// the limit: ctest's own timeout would take minutes and name nothing. The
// stand-in's clean-up, which the end skips, comes first, on a connection of
// its own (the test's may be the one that is stuck).
base::thread::Thread watchdog(const std::string& request) {
    auto started = base::thread::Thread::start("watchdog", [request](const base::thread::Stop& stop) {
        if (stop.wait_for(kRequestLimit)) return;
        std::fprintf(stderr, "%s did not return within %lld s: it waits for the window manager\n", request.c_str(),
                     static_cast<long long>(std::chrono::seconds(kRequestLimit).count()));
        std::fflush(stderr);
        if (Display* d = XOpenDisplay(nullptr)) {
            forget_stand_in(d);
            XCloseDisplay(d);
        }
        ::_exit(1);
    });
    if (!started) {
        ADD_FAILURE() << "no watchdog: " << started.error();
        return {};
    }
    return std::move(*started);
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

void forget_stand_in(Display* d) {
    XDeleteProperty(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTING_WM_CHECK"));
    XDeleteProperty(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTED"));
    XSync(d, False);
}

std::vector<Atom> atoms(Display* d, ::Window w, Atom name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(d, w, name, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && format == 32)
        out.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data) XFree(data);
    return out;
}

bool has(const std::vector<Atom>& list, Atom a) { return std::find(list.begin(), list.end(), a) != list.end(); }

// A window manager that never shows a window: a second connection takes the
// root's map, configure and state requests (substructure redirect) and does
// nothing with them. Like a real one it names a check window and lists the
// fullscreen state as supported (EWMH), so that fullscreen goes to it as a
// request; GLFW reads that when it starts, so this comes first.
class StandInWm {
public:
    StandInWm() : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        const ::Window root = DefaultRootWindow(d_);
        XSelectInput(d_, root, SubstructureRedirectMask);
        check_ = XCreateSimpleWindow(d_, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom supporting = atom(d_, "_NET_SUPPORTING_WM_CHECK");
        for (const ::Window w : {root, check_})
            XChangeProperty(d_, w, supporting, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&check_), 1);
        const Atom supported[] = {atom(d_, "_NET_WM_STATE"), atom(d_, "_NET_WM_STATE_FULLSCREEN")};
        XChangeProperty(d_, root, atom(d_, "_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(supported), 2);
        XSync(d_, False);
    }
    ~StandInWm() {
        if (!d_) return;
        forget_stand_in(d_);
        XCloseDisplay(d_);
    }
    StandInWm(const StandInWm&) = delete;
    StandInWm& operator=(const StandInWm&) = delete;

    bool open() const { return d_ != nullptr; }
    // What reached it from `client` so far, and no more: once the client's
    // requests have been handled (its sync), what they made is on the way to
    // this connection ahead of the reply to this one's sync.
    std::vector<XEvent> received(Display* client) {
        XSync(client, False);
        XSync(d_, False);
        std::vector<XEvent> out;
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            out.push_back(e);
        }
        return out;
    }

private:
    Display* d_;
    ::Window check_ = 0;
};

// The window, its connection and the Gpu a request acts on.
struct Scene {
    desktop::Gpu& gpu;
    GLFWwindow* w;
    Display* own;
    ::Window x;

    // Marks the window as a window manager marks one it manages, in `state`.
    void managed_as(long state) const {
        const Atom wm_state = atom(own, "WM_STATE");
        long value[2] = {state, 0};
        XChangeProperty(own, x, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(value), 2);
    }
};

// What the window manager must have been sent.
struct Sent {
    // A MapRequest, a _NET_WM_STATE message or a WM_CHANGE_STATE message.
    enum Kind { Map, StateMessage, ChangeStateMessage } kind;
    long first = 0;  // the message's first item: add or remove, or the state asked for
};

struct Request {
    const char* name;
    void (*before)(const Scene&);  // where the request starts from
    void (*ask)(const Scene&);
    Sent sent;
    std::optional<bool> fullscreen = std::nullopt;  // what the program holds afterwards
    // Whether the window's own _NET_WM_STATE names fullscreen afterwards: a
    // window not yet managed carries its state there for when it is.
    std::optional<bool> own_state = std::nullopt;
};

// Shown by name in the test's name and in ctest's list.
void PrintTo(const Request& r, std::ostream* os) { *os << r.name; }

void nothing(const Scene&) {}

const Request kRequests[] = {
    {"show", nothing, [](const Scene& s) { desktop::window::show(s.w); }, {Sent::Map}},
    {"restore_from_iconified", [](const Scene& s) { s.managed_as(IconicState); },
     [](const Scene& s) {
         ASSERT_TRUE(desktop::window::iconified(s.w));
         desktop::window::restore(s.w);
     },
     {Sent::Map}},
    // As at start, with fullscreen saved: before the window is shown.
    {"fullscreen_on_before_show", nothing, [](const Scene& s) { s.gpu.set_fullscreen(true); },
     {Sent::StateMessage, 1}, true, true},
    // F11 on a window the window manager manages.
    {"fullscreen_on_when_managed", [](const Scene& s) { s.managed_as(NormalState); },
     [](const Scene& s) { s.gpu.set_fullscreen(true); }, {Sent::StateMessage, 1}, true},
    {"fullscreen_off", [](const Scene& s) { s.gpu.set_fullscreen(true); },
     [](const Scene& s) { s.gpu.set_fullscreen(false); }, {Sent::StateMessage, 0}, false, false},
    {"iconify", nothing, [](const Scene& s) { desktop::window::iconify(s.w); },
     {Sent::ChangeStateMessage, IconicState}},
};

class WindowRequests : public WindowTest, public ::testing::WithParamInterface<Request> {
protected:
    static void SetUpTestSuite() {
        wm().emplace();
        ASSERT_TRUE(wm()->open()) << "no second connection to the X server";
        WindowTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        WindowTest::TearDownTestSuite();
        wm().reset();
    }
    static std::optional<StandInWm>& wm() {
        static std::optional<StandInWm> stand_in;
        return stand_in;
    }
};

}  // namespace

// Each request is made while another event is queued: with one queued, GLFW's
// own show, restore and fullscreen waited for the window to appear by spinning
// for ever.
TEST_P(WindowRequests, ReachTheWindowManagerWithoutWaitingForIt) {
    const Request& r = GetParam();
    GLFWwindow* w = app.gpu->window.get();
    const Scene s{*app.gpu, w, glfwGetX11Display(), glfwGetX11Window(w)};
    ASSERT_FALSE(desktop::window::visible(w));
    {
        auto dog = watchdog(fmt::format("the setup of the window request \"{}\"", r.name));
        r.before(s);
    }
    (void)wm()->received(s.own);  // what the starting point sent is not the request's

    const Atom note = atom(s.own, "NIVRA_TEST_NOTE");  // a property change: an event the window selects
    long value = 1;
    XChangeProperty(s.own, s.x, note, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XSync(s.own, False);
    {
        auto dog = watchdog(fmt::format("the window request \"{}\"", r.name));
        r.ask(s);
    }

    const Atom net_wm_state = atom(s.own, "_NET_WM_STATE");
    const Atom fullscreen = atom(s.own, "_NET_WM_STATE_FULLSCREEN");
    const Atom change_state = atom(s.own, "WM_CHANGE_STATE");
    bool reached = false, mapped = false;
    for (const XEvent& e : wm()->received(s.own)) {
        if (e.type == MapRequest && e.xmaprequest.window == s.x) {
            mapped = true;
            reached = reached || r.sent.kind == Sent::Map;
        }
        if (e.type != ClientMessage || e.xclient.window != s.x || e.xclient.format != 32) continue;
        const long* l = e.xclient.data.l;
        if (r.sent.kind == Sent::StateMessage && e.xclient.message_type == net_wm_state)
            reached = reached || (l[0] == r.sent.first && static_cast<Atom>(l[1]) == fullscreen);
        if (r.sent.kind == Sent::ChangeStateMessage && e.xclient.message_type == change_state)
            reached = reached || l[0] == r.sent.first;
    }
    EXPECT_TRUE(reached) << r.name << " never reached the window manager";
    // Only the requests that are to map the window map it: a fullscreen asked
    // before show leaves the window hidden until then.
    EXPECT_EQ(mapped, r.sent.kind == Sent::Map) << r.name;
    EXPECT_FALSE(desktop::window::visible(w));  // the stand-in never shows it
    if (r.fullscreen) {
        EXPECT_EQ(app.gpu->fullscreen(), *r.fullscreen);
    }
    if (r.own_state) {
        EXPECT_EQ(has(atoms(s.own, s.x, net_wm_state), fullscreen), *r.own_state);
    }
}

INSTANTIATE_TEST_SUITE_P(, WindowRequests, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

namespace {

XWindowAttributes attributes(Display* own, ::Window x) {
    XSync(own, False);
    XWindowAttributes a{};
    XGetWindowAttributes(own, x, &a);
    return a;
}

// Under a real window manager (with_wm.sh), which shows what it is asked to.
class FullscreenUnderAWindowManager : public WindowTest {
protected:
    // Handles window events until the window is on screen at `size`; generous,
    // for a loaded machine.
    bool settles(desktop::window::Size size) {
        GLFWwindow* w = app.gpu->window.get();
        desktop::EventLoop poll;
        poll.poll();
        for (const auto deadline = desktop::Clock::now() + 30s; desktop::Clock::now() < deadline;) {
            desktop::window::pump(poll);
            const auto now = desktop::window::framebuffer_size(w);
            if (desktop::window::visible(w) && now.width == size.width && now.height == size.height) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

}  // namespace

// Without a window manager the window covers the monitor itself, told to be
// left alone by any window manager that comes (override-redirect); nothing
// maps it before show, and going windowed puts it back where it was.
TEST_F(WindowTest, FullscreenWithoutAWindowManagerCoversTheMonitor) {
    GLFWwindow* w = app.gpu->window.get();
    Display* own = glfwGetX11Display();
    const ::Window x = glfwGetX11Window(w);
    const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor());
    const auto windowed = desktop::window::frame(w);

    app.gpu->set_fullscreen(true);
    auto a = attributes(own, x);
    EXPECT_EQ(a.map_state, IsUnmapped);
    EXPECT_TRUE(a.override_redirect);
    EXPECT_EQ((std::array{a.x, a.y, a.width, a.height}), (std::array{0, 0, mode->width, mode->height}));
    EXPECT_TRUE(app.gpu->fullscreen());

    desktop::window::show(w);
    EXPECT_EQ(attributes(own, x).map_state, IsViewable);

    app.gpu->set_fullscreen(false);
    a = attributes(own, x);
    EXPECT_FALSE(a.override_redirect);
    EXPECT_EQ((std::array{a.x, a.y, a.width, a.height}),
              (std::array{windowed.x, windowed.y, windowed.width, windowed.height}));
    EXPECT_FALSE(app.gpu->fullscreen());
}

// Asked before the window is shown, as a saved fullscreen is, the window
// manager shows it fullscreen; then windowed and fullscreen again, as F11 asks.
TEST_F(FullscreenUnderAWindowManager, IsShownSoWhenAskedFirstAndToggles) {
    GLFWwindow* w = app.gpu->window.get();
    const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor());
    const desktop::window::Size screen{mode->width, mode->height};
    const auto windowed = desktop::window::frame(w);
    ASSERT_NE(windowed.width, screen.width);

    app.gpu->set_fullscreen(true);
    desktop::window::show(w);
    EXPECT_TRUE(settles(screen)) << "not shown fullscreen";
    app.gpu->set_fullscreen(false);
    EXPECT_TRUE(settles({windowed.width, windowed.height})) << "not windowed again";
    app.gpu->set_fullscreen(true);
    EXPECT_TRUE(settles(screen)) << "not fullscreen again";
}

namespace {

// Where the window manager's frame around `client` is, on the root: the
// root's child that holds the client (the client itself without a frame).
desktop::window::Rect frame_on_root(Display* own, ::Window client) {
    XSync(own, False);
    ::Window at = client;
    for (;;) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(own, at, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        at = parent;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(own, at, &a);
    return {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

}  // namespace

// A saved fullscreen: asked before the window was ever shown, so the window
// manager never placed it windowed. Going windowed must leave its frame (the
// title bar above all) on the screen.
TEST_F(FullscreenUnderAWindowManager, LeavingASavedFullscreenKeepsTheFrameOnScreen) {
    GLFWwindow* w = app.gpu->window.get();
    Display* own = glfwGetX11Display();
    const ::Window x = glfwGetX11Window(w);
    const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor());
    const auto windowed = desktop::window::frame(w);

    app.gpu->set_fullscreen(true);
    desktop::window::show(w);
    ASSERT_TRUE(settles({mode->width, mode->height})) << "not shown fullscreen";
    app.gpu->set_fullscreen(false);
    ASSERT_TRUE(settles({windowed.width, windowed.height})) << "not windowed";
    const auto f = frame_on_root(own, x);
    EXPECT_GE(f.x, 0);
    EXPECT_GE(f.y, 0);
    EXPECT_LE(f.x + f.width, mode->width);
    EXPECT_LE(f.y + f.height, mode->height);
}
