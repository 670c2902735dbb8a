// The window-side state: GL context facts reported in the terms the rest of the
// program uses (adapter, surface format and alpha, present mode), the frame
// clock, the settings and their store, the scene and the panel flags.

#include <epoxy/gl.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/gpu.hpp"
#include "desktop/hooks.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

std::string list(const std::vector<const char*>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out + "]";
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

namespace {

// Instance, surface, adapter and device: in GL the current context is all four.
void report_adapter() {
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const std::string adapter = renderer ? renderer : "unknown";
    // llvmpipe is Mesa's CPU rasteriser.
    log::desktop()->info("adapter: {} ({}, {})", base::text::escaped(adapter), "Gl",
                         adapter.find("llvmpipe") != std::string::npos ? "Cpu" : "Other");
}

// Format and alpha: the default framebuffer is RGBA8 without sRGB, reported as one format.
void choose_alpha(Gpu& g) {
    std::vector<AlphaMode> offered;
    if (window::transparent(g.window.get())) offered.push_back(AlphaMode::PreMultiplied);
    offered.push_back(AlphaMode::Opaque);
    AlphaMode alpha = AlphaMode::Auto;
    for (AlphaMode want : {AlphaMode::PreMultiplied, AlphaMode::PostMultiplied, AlphaMode::Inherit, AlphaMode::Opaque})
        if (alpha == AlphaMode::Auto && std::find(offered.begin(), offered.end(), want) != offered.end()) alpha = want;
    g.premultiplied = alpha != AlphaMode::PostMultiplied;
    std::vector<const char*> alpha_names;
    for (auto a : offered) alpha_names.push_back(name(a));
    log::desktop()->info("surface: format {}, alpha {} (offered {}), stored {}", "Bgra8Unorm", name(alpha),
                         list(alpha_names), g.premultiplied ? "premultiplied" : "straight");
    g.config.alpha_mode = alpha;
}

void size_to_window(Gpu& g) {
    const window::Size fb = window::framebuffer_size(g.window.get());
    g.config.width = static_cast<std::uint32_t>(std::max(fb.width, 1));
    g.config.height = static_cast<std::uint32_t>(std::max(fb.height, 1));
}

// Present mode: vsync is swap interval 1 (Fifo); without vsync 0 (Immediate)
// when the swap-control extension exists; late swaps tear with -1 (AutoVsync).
// Then the surface is configured: the swap interval is all there is to set.
void choose_present_mode(Gpu& g, const GpuHooks& hooks) {
    auto log = log::desktop();
    std::vector<PresentMode> modes = {PresentMode::Fifo};
    const bool swap_control = window::extension_supported("GLX_EXT_swap_control") ||
                              window::extension_supported("GLX_MESA_swap_control") ||
                              window::extension_supported("GLX_SGI_swap_control");
    if (swap_control) modes.push_back(PresentMode::Immediate);
    std::vector<const char*> mode_names;
    for (auto m : modes) mode_names.push_back(name(m));
    if (auto forced = hooks.forced_present_mode()) {
        g.config.present_mode = *forced;
    } else if (swap_control) {
        g.config.present_mode = PresentMode::Immediate;
        log->info("present mode: {} (offered {})", name(PresentMode::Immediate), list(mode_names));
    } else {
        g.config.present_mode = PresentMode::Fifo;
        log->warn("present mode: Fifo (offered {}). The window will stop rendering while it is not visible",
                  list(mode_names));
    }
    switch (g.config.present_mode) {
        case PresentMode::Fifo: window::swap_interval(1); break;
        case PresentMode::Mailbox:  // GL has no mailbox: the nearest is not waiting
        case PresentMode::Immediate: window::swap_interval(0); break;
        case PresentMode::AutoVsync:
            window::swap_interval(window::extension_supported("GLX_EXT_swap_control_tear") ? -1 : 1);
            break;
    }
}

void choose_interval(Gpu& g, const GpuHooks& hooks) {
    g.interval = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(16'666'666));
    if (auto iv = hooks.frame_interval()) g.interval = *iv;
    const double secs = std::chrono::duration<double>(g.interval).count();
    log::desktop()->info("render loop: own clock at {:.1f} fps ({:.2f} ms), independent of frame callbacks",
                         1.0 / secs, secs * 1000.0);
}

// The settings and presets paths, and the user presets.
void open_store(Gpu& g) {
    g.store.path = settings::settings_path();
    g.store.library.dir = settings::presets_dir();
    g.store.library.rescan();
    if (g.store.library.dir)
        base::log::named("desktop::settings")
            ->info("presets: {} of yours in {}", g.store.library.presets.size(), files::shown(*g.store.library.dir));
}

// The --theme look replaces the live look; neither it nor the developer
// overrides count as unsaved changes.
void apply_cli_look(Gpu& g, settings::Settings& live,
                    const std::optional<std::pair<std::string, themes::Theme>>& cli_theme) {
    if (cli_theme) {
        live.preset = cli_theme->first;
        live.theme = cli_theme->second;
        g.store.run_only.look = *cli_theme;
        log::desktop()->info("theme: {} uses {} for this run; the saved settings keep their own", "--theme",
                             base::text::quoted(cli_theme->second.name));
    }
    g.store.saved = live;
}

void style_hud(render::hud::Hud& hud) {
    hud.text = {0.95f, 0.95f, 0.95f, 1.0f};
    hud.label = {0.6f, 0.6f, 0.6f, 1.0f};
    hud.panel = {0.0f, 0.0f, 0.0f, 0.55f};
    hud.bar = {0.4f, 0.8f, 0.5f, 1.0f};
    hud.over_budget = {1.0f, 0.35f, 0.3f, 1.0f};
    hud.origin = {12.0f, 12.0f};
    hud.bars = 120;
    hud.scale = 9.0f;
    hud.budget_ms = 16.666666f;
}

}  // namespace

std::expected<Gpu, std::string> Gpu::create(window::Handle window,
                                            const std::optional<std::pair<std::string, themes::Theme>>& cli_theme,
                                            const GpuHooks& hooks, Instant now) {
    auto log = log::desktop();
    Gpu g;
    g.window = std::move(window);
    report_adapter();
    choose_alpha(g);
    size_to_window(g);
    choose_present_mode(g, hooks);
    choose_interval(g, hooks);
    open_store(g);
    auto loaded = g.store.load();
    hooks.override_settings(loaded.settings, g.store.run_only);
    apply_cli_look(g, loaded.settings, cli_theme);
    g.settings = std::move(loaded.settings);

    g.scene = render::scene::Scene();
    g.apply_look();

    // The panel's toolkit: the window glue without callbacks of its own (the
    // shell's handlers feed it) and the GL renderer for the default framebuffer.
    g.panel.set_up(g.window.get(), window::content_scale(g.window.get()), true);
    g.panel.open = !loaded.from_file || hooks.panel;
    g.panel.pinned = hooks.pinned_bar();

    // Asked of the hidden window, which show() then maps in that state once the
    // loop reads events; nothing waits for the window manager.
    g.windowed = window::placement(g.window.get());
    if (g.settings.fullscreen) g.set_fullscreen(true);
    if (hooks.starts_fullscreen()) g.set_fullscreen(true);
    g.animate = hooks.animate_from(now);

    // The window's painter draws into the default framebuffer, which is not sRGB.
    auto painter = render::painter::Painter::create(false, g.premultiplied);
    if (!painter) return std::unexpected(fmt::format("painter: {}", painter.error()));
    g.painter = std::move(*painter);
    g.apply_look();  // now with the effects into the painter
    log->info("effects: particles {} (F2), bloom {} (F3), hud {} (F1), stream {} (F4), settings panel {} (Esc)",
              g.settings.particles ? "on" : "off", g.settings.bloom ? "on" : "off", g.settings.hud ? "on" : "off",
              g.settings.stream ? "on" : "off", g.panel.open ? "on" : "off");

    g.flash = hooks.flashes();

    g.timer = render::timing::GpuTimer::create();
    log->info("frame timing: cpu always, gpu {}", g.timer ? "via timestamp queries" : "unavailable on this adapter");

    style_hud(g.hud);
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
    log::desktop()->info("stream: {} stopped, last frame published blank", s->path());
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

void Gpu::set_fullscreen(bool on) {
    if (on == fullscreen_) return;
    if (on) {
        windowed = window::placement(window.get());
        window::go_fullscreen(window.get());
    } else {
        window::go_windowed(window.get(), windowed);
    }
    fullscreen_ = on;
}

}  // namespace desktop
