// The program's entry: logger, command line, --theme, telemetry log, hooks, then
// the event loop that drives the application record.

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/read_file.hpp"
#include "desktop/signals.hpp"
#include "desktop/text.hpp"
#include "themes/pack.hpp"

namespace {

using desktop::App;
using desktop::Clock;
using desktop::EventLoop;

struct Glue {
    App* app;
    EventLoop* loop;
};

Glue* glue(GLFWwindow* w) { return static_cast<Glue*>(glfwGetWindowUserPointer(w)); }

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
        glue(w)->app->on_key(key, scancode, action, mods);
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) { glue(w)->app->on_cursor(x, y); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        if (entered) glue(w)->app->on_cursor_entered();
        else glue(w)->app->on_cursor_left();
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) { glue(w)->app->on_scroll(dx, dy); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        glue(w)->app->on_mouse_button(button, action, mods);
    });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) { glue(w)->app->on_iconify(iconified); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { glue(w)->app->on_refresh(); });
}

[[noreturn]] void usage_error(const std::string& message) {
    desktop::log::desktop()->error("{}. {}", message, desktop::usage());
    std::exit(2);
}

std::optional<double> env_seconds(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !desktop::text::valid_utf8(v)) return std::nullopt;
    return desktop::text::parse_f64(v);
}

// A start instant plus a number of seconds that must be finite, not negative
// and of a sensible size (a day at most).
std::optional<desktop::Instant> after(desktop::Instant start, std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400.0) return std::nullopt;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the blocked signals.
    desktop::SignalWatch::block_in_process();
    desktop::log::install();
    auto log = desktop::log::desktop();
    log->info("{} ({}, {})", "Nivra", "nivra", "org.nivra.Nivra");

    // The command line and --theme come before the event loop, so their errors
    // need no display.
    std::vector<std::string> raw(argv + 1, argv + argc);
    App app;
    {
        auto parsed = desktop::Args::parse(raw);
        if (!parsed) usage_error(parsed.error());
        app.args = std::move(*parsed);
    }
    if (!app.args.midi) {
        if (const char* m = std::getenv("MIDI_FILE")) app.args.midi = std::filesystem::path(m);
    }
    if (app.args.theme) {
        const auto& path = *app.args.theme;
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        const bool exists = !ec;
        const themes::pack::Preset* preset = nullptr;
        if (!exists && desktop::text::valid_utf8(path.native())) preset = themes::pack::find(path.native());
        if (preset) {
            app.cli_theme = std::pair{std::string(preset->id), preset->theme};
        } else {
            const std::string shown = desktop::text::lossy(path.native());
            auto text = desktop::read_capped(path, desktop::text_cap);
            if (!text) usage_error(fmt::format("{} {}: {}", "--theme", shown, text.error().message));
            if (!desktop::text::valid_utf8(*text))
                usage_error(fmt::format("{} {}: {}", "--theme", shown, "stream did not contain valid UTF-8"));
            auto theme = themes::Theme::parse(*text);
            if (!theme) usage_error(fmt::format("{} {}: {}", "--theme", shown, theme.error().text()));
            app.cli_theme = std::pair{std::string("default"), std::move(*theme)};
        }
    }

    // The event loop: GLFW on X11.
    glfwSetErrorCallback([](int, const char* description) {
        desktop::log::desktop()->debug("glfw: {}", description);
    });
    if (!glfwInit()) {
        const char* description = nullptr;
        glfwGetError(&description);
        log->critical("create event loop: {}", description ? description : "unknown error");
        return 1;
    }

    if (auto path = desktop::settings::telemetry_path(); !path) {
        log->warn("telemetry: no config directory on this machine, nothing is recorded");
    } else if (auto opened = telemetry::Log::open(*path)) {
        log->info("telemetry: local event log at {} (uploaded only with the Privacy toggle on, D74)", path->string());
        app.log = std::move(*opened);
    } else {
        log->error("telemetry: cannot open {}: {}, nothing is recorded", path->string(), opened.error().message());
    }

    // Developer hooks read at start; each logs when it acts.
    const auto start = Clock::now();
    app.open_dialog_hook = std::getenv("TARVO_OPEN_DIALOG") != nullptr;
    if (const char* v = std::getenv("TARVO_EXPORT_PANEL"); v && desktop::text::valid_utf8(v)) app.export_panel = v;
    app.record_for = env_seconds("TARVO_RECORD");
    if (const char* v = std::getenv("TARVO_PRESS"); v && desktop::text::valid_utf8(v))
        if (auto k = desktop::text::parse_unsigned(v, 255)) app.press_pitch = static_cast<std::uint8_t>(*k);
    app.seek_to = env_seconds("TARVO_SEEK");
    app.close_at = after(start, env_seconds("TARVO_CLOSE"));
    app.minimise_at = after(start, env_seconds("TARVO_MINIMISE"));
    app.gpu_hooks = desktop::GpuHooks::from_environment();

    app.record(telemetry::AppOpened{"0.0.4", "linux"});

    // SIGINT/SIGTERM close the window through the normal exit path.
    auto signals = desktop::SignalWatch::start([] { glfwPostEmptyEvent(); });
    if (!signals) log->warn("signals: {}; SIGINT and SIGTERM end the program without saving", signals.error());

    EventLoop loop;
    Glue g{&app, &loop};
    app.resumed(loop);
    if (app.gpu) install_callbacks(app.gpu->window, &g);
    bool signalled = false;
    while (!loop.exiting) {
        if (loop.mode == EventLoop::Mode::Poll) {
            glfwPollEvents();
        } else {
            const double wait = std::chrono::duration<double>(loop.wake_at - Clock::now()).count();
            if (wait > 0) glfwWaitEventsTimeout(wait);
            else glfwPollEvents();
        }
        if (!signalled && signals && signals->requested()) {
            signalled = true;
            if (app.gpu) app.on_close(loop);
            else loop.exit();
        }
        app.about_to_wait(loop);
    }
    app.exiting();
    signals = std::unexpected(std::string());  // join the watcher before GLFW goes
    glfwTerminate();
    return 0;
}
