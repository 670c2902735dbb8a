// The window-side state: GL context facts reported in the terms the rest of the
// program uses (adapter, surface format and alpha, present mode), the frame
// clock, the settings and their store, the scene and the panel flags.

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/read_file.hpp"
#include "desktop/text.hpp"

namespace desktop {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string list(const std::vector<const char*>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out + "]";
}

GLFWmonitor* current_monitor(GLFWwindow* window) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    int wx = 0, wy = 0, ww = 0, wh = 0;
    glfwGetWindowPos(window, &wx, &wy);
    glfwGetWindowSize(window, &ww, &wh);
    const int cx = wx + ww / 2, cy = wy + wh / 2;
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && cx >= mx && cy >= my && cx < mx + mode->width && cy < my + mode->height) return monitors[i];
    }
    return glfwGetPrimaryMonitor();
}

}  // namespace

const char* name(PresentMode m) {
    switch (m) {
        case PresentMode::Fifo: return "Fifo";
        case PresentMode::Mailbox: return "Mailbox";
        case PresentMode::Immediate: return "Immediate";
        case PresentMode::AutoVsync: return "AutoVsync";
    }
    return "Fifo";
}

const char* name(AlphaMode m) {
    switch (m) {
        case AlphaMode::Opaque: return "Opaque";
        case AlphaMode::PreMultiplied: return "PreMultiplied";
        case AlphaMode::PostMultiplied: return "PostMultiplied";
        case AlphaMode::Inherit: return "Inherit";
        case AlphaMode::Auto: return "Auto";
    }
    return "Auto";
}

GpuHooks GpuHooks::from_environment() {
    GpuHooks h;
    h.present_mode = env("TARVO_PRESENT_MODE");
    h.fps = env("TARVO_FPS");
    h.particles = env("TARVO_PARTICLES");
    h.bloom = env("TARVO_BLOOM");
    h.stream = env("TARVO_STREAM");
    h.panel = std::getenv("TARVO_PANEL") != nullptr;
    h.bar = std::getenv("TARVO_BAR") != nullptr;
    h.fullscreen = std::getenv("TARVO_FULLSCREEN") != nullptr;
    h.animate = std::getenv("TARVO_ANIMATE") != nullptr;
    h.flash = std::getenv("TARVO_FLASH") != nullptr;
    return h;
}

std::optional<Clock::duration> fps_interval(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto n = text::parse_unsigned(*value, 0xFFFFFFFFull);
    if (!n || *n == 0) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000ull / *n));
}

bool override_value(const std::string& value) { return !(value == "0" || value == "false" || value == "off"); }

Gpu Gpu::create(GLFWwindow* window, const std::optional<std::pair<std::string, themes::Theme>>& cli_theme,
                const GpuHooks& hooks, Instant now) {
    auto log = log::desktop();
    auto slog = log::get("desktop::settings");
    Gpu g;
    g.window = window;

    // Adapter: the GL renderer; llvmpipe is Mesa's CPU rasteriser.
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const std::string adapter = renderer ? renderer : "unknown";
    log->info("adapter: {} ({}, {})", adapter, "Gl", adapter.find("llvmpipe") != std::string::npos ? "Cpu" : "Other");

    // Surface: the default framebuffer is RGBA8 without sRGB, reported as one format.
    std::vector<AlphaMode> offered;
    if (glfwGetWindowAttrib(window, GLFW_TRANSPARENT_FRAMEBUFFER)) offered.push_back(AlphaMode::PreMultiplied);
    offered.push_back(AlphaMode::Opaque);
    AlphaMode alpha = AlphaMode::Auto;
    for (AlphaMode want : {AlphaMode::PreMultiplied, AlphaMode::PostMultiplied, AlphaMode::Inherit, AlphaMode::Opaque})
        if (alpha == AlphaMode::Auto && std::find(offered.begin(), offered.end(), want) != offered.end()) alpha = want;
    g.premultiplied = alpha != AlphaMode::PostMultiplied;
    std::vector<const char*> alpha_names;
    for (auto a : offered) alpha_names.push_back(name(a));
    log->info("surface: format {}, alpha {} (offered {}), stored {}", "Bgra8Unorm", name(alpha), list(alpha_names),
              g.premultiplied ? "premultiplied" : "straight");

    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    g.config.width = static_cast<std::uint32_t>(std::max(fw, 1));
    g.config.height = static_cast<std::uint32_t>(std::max(fh, 1));
    g.config.alpha_mode = alpha;

    // Present mode: vsync is swap interval 1 (Fifo); without vsync 0 (Immediate)
    // when the swap-control extension exists; late swaps tear with -1 (AutoVsync).
    std::vector<PresentMode> modes = {PresentMode::Fifo};
    const bool swap_control = glfwExtensionSupported("GLX_EXT_swap_control") ||
                              glfwExtensionSupported("GLX_MESA_swap_control") ||
                              glfwExtensionSupported("GLX_SGI_swap_control");
    if (swap_control) modes.push_back(PresentMode::Immediate);
    std::vector<const char*> mode_names;
    for (auto m : modes) mode_names.push_back(name(m));
    std::optional<PresentMode> forced;
    if (hooks.present_mode) {
        const std::string& v = *hooks.present_mode;
        if (v == "fifo") forced = PresentMode::Fifo;
        else if (v == "mailbox") forced = PresentMode::Mailbox;
        else if (v == "immediate") forced = PresentMode::Immediate;
        else if (v == "autovsync") forced = PresentMode::AutoVsync;
    }
    if (forced) {
        g.config.present_mode = *forced;
        log->info("present mode: {} (forced by {})", name(*forced), "TARVO_PRESENT_MODE");
    } else if (swap_control) {
        g.config.present_mode = PresentMode::Immediate;
        log->info("present mode: {} (offered {})", name(PresentMode::Immediate), list(mode_names));
    } else {
        g.config.present_mode = PresentMode::Fifo;
        log->warn("present mode: Fifo (offered {}). The window will stop rendering while it is not visible; see D20",
                  list(mode_names));
    }
    switch (g.config.present_mode) {
        case PresentMode::Fifo: glfwSwapInterval(1); break;
        case PresentMode::Mailbox:  // GL has no mailbox: the nearest is not waiting
        case PresentMode::Immediate: glfwSwapInterval(0); break;
        case PresentMode::AutoVsync:
            glfwSwapInterval(glfwExtensionSupported("GLX_EXT_swap_control_tear") ? -1 : 1);
            break;
    }

    // Frame interval.
    g.interval = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(16'666'666));
    if (auto iv = fps_interval(hooks.fps)) {
        log->info("{}={}", "TARVO_FPS", *text::parse_unsigned(*hooks.fps, 0xFFFFFFFFull));
        g.interval = *iv;
    }
    const double secs = std::chrono::duration<double>(g.interval).count();
    log->info("render loop: own clock at {:.1f} fps ({:.2f} ms), independent of frame callbacks (D18)", 1.0 / secs,
              secs * 1000.0);

    // Paths and user presets.
    g.store.path = settings::settings_path();
    g.store.library.dir = settings::presets_dir();
    g.store.library.rescan();
    if (g.store.library.dir)
        slog->info("presets: {} of yours in {}", g.store.library.presets.size(), g.store.library.dir->string());

    // Settings load.
    enum class Outcome { Loaded, Absent, Unreadable, NoDir } outcome = Outcome::NoDir;
    std::string error;
    settings::Settings live;
    if (g.store.path) {
        auto text = read_capped(*g.store.path, text_cap);
        if (!text) {
            if (text.error().code == ENOENT) outcome = Outcome::Absent;
            else outcome = Outcome::Unreadable, error = text.error().message;
        } else if (!text::valid_utf8(*text)) {
            outcome = Outcome::Unreadable;
            error = "stream did not contain valid UTF-8";
        } else if (auto parsed = settings::Settings::parse(*text, g.store.library)) {
            outcome = Outcome::Loaded;
            live = std::move(*parsed);
        } else {
            outcome = Outcome::Unreadable;
            error = parsed.error();
        }
    }
    if (outcome == Outcome::Unreadable) {
        auto broken = *g.store.path;
        broken += ".broken";
        std::error_code ec;
        std::filesystem::rename(*g.store.path, broken, ec);
        if (!ec) slog->warn("settings: moved the unreadable file to {}", broken.string());
    }
    g.store.saved = live;
    g.store.on_disk = live;
    if (outcome != Outcome::Loaded) g.store.write(live);
    switch (outcome) {
        case Outcome::Loaded: slog->info("settings: loaded {}", g.store.path->string()); break;
        case Outcome::Absent: slog->info("settings: none at {}, using defaults", g.store.path->string()); break;
        case Outcome::Unreadable:
            slog->error("settings: {} is unreadable ({}), using defaults", g.store.path->string(), error);
            break;
        case Outcome::NoDir: slog->warn("settings: no config directory on this system, nothing persists"); break;
    }

    // Developer overrides, for this run only.
    auto apply_override = [&](const std::optional<std::string>& v, const char* var, bool& field,
                              std::optional<bool>& run_only) {
        if (!v) return;
        field = override_value(*v);
        run_only = field;
        log->info("{} overrides the saved setting for this run: {}", var, field ? "on" : "off");
    };
    apply_override(hooks.particles, "TARVO_PARTICLES", live.particles, g.store.run_only.particles);
    apply_override(hooks.bloom, "TARVO_BLOOM", live.bloom, g.store.run_only.bloom);
    apply_override(hooks.stream, "TARVO_STREAM", live.stream, g.store.run_only.stream);
    if (cli_theme) {
        live.preset = cli_theme->first;
        live.theme = cli_theme->second;
        g.store.run_only.look = *cli_theme;
        log->info("theme: {} uses \"{}\" for this run; the saved settings keep their own", "--theme",
                  cli_theme->second.name);
    }
    // Neither the --theme look nor the overrides count as unsaved changes.
    g.store.saved = live;
    g.settings = std::move(live);

    // Scene.
    g.scene = render::scene::Scene();
    g.apply_look();

    // Panel flags.
    g.panel.open = outcome != Outcome::Loaded || hooks.panel;
    g.panel.pinned = hooks.bar;
    if (hooks.bar) log->info("{} set: the top bar stays shown", "TARVO_BAR");

    // Fullscreen.
    glfwGetWindowPos(window, &g.windowed_x, &g.windowed_y);
    glfwGetWindowSize(window, &g.windowed_w, &g.windowed_h);
    if (g.settings.fullscreen) g.set_fullscreen(true);
    if (hooks.fullscreen) {
        log->info("{} set: starting fullscreen", "TARVO_FULLSCREEN");
        g.set_fullscreen(true);
    }
    if (hooks.animate) {
        log->info("{} set: clear colour sweeps, alpha held at {}", "TARVO_ANIMATE", 0.35);
        g.animate = now;
    }

    // The window's painter draws into the default framebuffer, which is not sRGB.
    auto painter = render::painter::Painter::create(false, g.premultiplied);
    if (!painter) {
        log->critical("painter: {}", painter.error());
        std::exit(1);
    }
    g.painter = std::move(*painter);
    g.apply_look();  // now with the effects into the painter

    log->info("effects: particles {} (F2), bloom {} (F3), hud {} (F1), stream {} (F4), settings panel {} (Esc)",
              g.settings.particles ? "on" : "off", g.settings.bloom ? "on" : "off", g.settings.hud ? "on" : "off",
              g.settings.stream ? "on" : "off", g.panel.open ? "on" : "off");

    g.flash = hooks.flash;
    if (g.flash) log->info("{} set: the window goes white for the first frame after every live note-on", "TARVO_FLASH");

    g.timer = render::timing::GpuTimer::create();
    log->info("frame timing: cpu always, gpu {}", g.timer ? "via timestamp queries" : "unavailable on this adapter");

    // The heads-up display's style, fixed for the run.
    g.hud.text = {0.95f, 0.95f, 0.95f, 1.0f};
    g.hud.label = {0.6f, 0.6f, 0.6f, 1.0f};
    g.hud.panel = {0.0f, 0.0f, 0.0f, 0.55f};
    g.hud.bar = {0.4f, 0.8f, 0.5f, 1.0f};
    g.hud.over_budget = {1.0f, 0.35f, 0.3f, 1.0f};
    g.hud.origin = {12.0f, 12.0f};
    g.hud.bars = 120;
    g.hud.scale = 9.0f;
    g.hud.budget_ms = 16.666666f;

    g.deadline = now;
    g.log_path = settings::telemetry_path();
    return g;
}

Gpu::~Gpu() = default;

void Gpu::resize(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return;
    log::desktop()->info("surface: {}x{}", width, height);
    config.width = width;
    config.height = height;
    if (stream) {
        if (auto r = stream->resize(width, height); !r) {
            log::desktop()->error("stream: resize failed, stream stopped: {}", r.error());
            stop_stream();
        }
    }
}

void Gpu::stop_stream() {
    auto s = std::move(stream);
    if (!s) return;
    if (auto target = s->target()) {
        // A publisher with a texture of its own gets one cleared frame last.
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *target, 0);
        glDisable(GL_SCISSOR_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        s->rendered_into_target();
        if (auto r = s->publish(); !r)
            log::desktop()->warn("stream: could not publish the blank last frame: {}", r.error());
    }
    log::desktop()->info("stream: {} stopped, last frame published blank (D47)", s->path());
}

void Gpu::settings_changed(Instant now) {
    apply_look();
    store.save_at = now;
}

void Gpu::apply_look() {
    settings.theme.apply(scene);
    if (painter) {
        settings.theme.apply_effects(*painter);
        if (!settings.particles) painter->particles.items.clear();
    }
}

bool Gpu::fullscreen() const { return glfwGetWindowMonitor(window) != nullptr; }

void Gpu::set_fullscreen(bool on) {
    if (on == fullscreen()) return;
    if (on) {
        glfwGetWindowPos(window, &windowed_x, &windowed_y);
        glfwGetWindowSize(window, &windowed_w, &windowed_h);
        GLFWmonitor* monitor = current_monitor(window);
        const GLFWvidmode* mode = glfwGetVideoMode(monitor);
        // The monitor's own mode: no mode switch, a borderless window over the screen.
        glfwSetWindowMonitor(window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else {
        glfwSetWindowMonitor(window, nullptr, windowed_x, windowed_y, windowed_w, windowed_h, 0);
    }
}

}  // namespace desktop
