#pragma once
// Everything the program owns that needs the window: the GL context's facts
// in the terms the rest of the program uses, the window's painter and scene,
// the panel, the live and saved settings, the frame clock and its statistics.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/event_loop.hpp"
#include "desktop/export_form.hpp"
#include "desktop/files.hpp"
#include "desktop/keys.hpp"
#include "desktop/panel.hpp"
#include "desktop/settings.hpp"
#include "desktop/window.hpp"
#include "render/hud.hpp"
#include "render/painter.hpp"
#include "render/scene.hpp"
#include "render/timing.hpp"
#include "stream_out/sender.hpp"
#include "themes/theme.hpp"

namespace desktop {

struct GpuHooks;

enum class PresentMode { Fifo, Mailbox, Immediate, AutoVsync };
enum class AlphaMode { Opaque, PreMultiplied, PostMultiplied, Inherit, Auto };
const char* name(PresentMode m);
const char* name(AlphaMode m);

// The window's surface configuration: the default framebuffer's size, the swap
// interval that stands for the present mode, and how its alpha is read.
struct SurfaceConfig {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    PresentMode present_mode = PresentMode::Fifo;
    AlphaMode alpha_mode = AlphaMode::Opaque;
};

struct Gpu {
    // Declared first so it goes last: the GL objects below are released while
    // the window's context still exists.
    window::Handle window;
    std::unique_ptr<stream_out::TextureSender> stream;
    SurfaceConfig config;
    std::optional<render::painter::Painter> painter;
    render::scene::Scene scene;
    panel::Panel panel;
    settings::Settings settings;
    settings::Store store;
    std::optional<panel::Action> pending;
    std::optional<std::string> presets_notice;
    std::optional<std::string> audio_notice;
    std::optional<std::string> upload_notice;
    files::Dialog dialog;
    export_::Form form;
    std::optional<std::string> file_summary;
    std::optional<std::string> file_notice;
    std::optional<render::timing::GpuTimer> timer;
    render::hud::FrameTimes cpu_times{300};
    render::hud::FrameTimes gpu_times{300};
    std::optional<std::filesystem::path> log_path;

    Clock::duration interval{};
    Instant deadline{};
    std::optional<Instant> stats_since;
    std::optional<Instant> last_frame;
    Clock::duration longest_gap{};
    std::uint32_t frames = 0, offscreen = 0, timeouts = 0, occluded = 0, outdated = 0;
    std::uint64_t last_instances = 0, last_particles = 0;
    bool last_bloom = false;
    std::optional<Instant> animate;
    std::optional<Instant> step_at;
    render::hud::Hud hud;
    std::optional<std::pair<float, float>> cursor;
    keys::Modifiers modifiers;
    std::optional<std::uint8_t> held;
    bool premultiplied = true;
    bool flash = false;
    // Where the window was before it went fullscreen.
    window::Placement windowed{{960, 540}, std::nullopt};

    // Builds everything that needs the window, whose GL context is current. The
    // error is the message of a failure that ends the run.
    static std::expected<Gpu, std::string> create(window::Handle window,
                                                  const std::optional<std::pair<std::string, themes::Theme>>& cli_theme,
                                                  const GpuHooks& hooks, Instant now);
    Gpu(Gpu&&) = default;
    Gpu& operator=(Gpu&&) = default;
    ~Gpu();

    void resize(std::uint32_t width, std::uint32_t height);
    void stop_stream();
    void settings_changed(Instant now);
    // The live look into the scene (and the painter's effects).
    void apply_look();
    // The state the program asked for (the window manager may act on a request
    // later, or never: see window::go_fullscreen): what F11, the top bar and
    // the saved setting go by.
    bool fullscreen() const { return fullscreen_; }
    // Asks for it and returns at once; also before the window is shown, which
    // it is then shown in.
    void set_fullscreen(bool on);

private:
    Gpu() = default;
    bool fullscreen_ = false;
};

}  // namespace desktop
