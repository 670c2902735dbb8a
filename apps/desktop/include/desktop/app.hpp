#pragma once
// The application record the event loop drives, and the window-side state made
// at the first resume.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/args.hpp"
#include "desktop/export_form.hpp"
#include "desktop/files.hpp"
#include "desktop/panel.hpp"
#include "desktop/playback.hpp"
#include "desktop/settings.hpp"
#include "render/hud.hpp"
#include "render/painter.hpp"
#include "render/scene.hpp"
#include "render/timing.hpp"
#include "stream_out/sender.hpp"
#include "telemetry/log.hpp"
#include "themes/theme.hpp"
#include "timeline/timeline.hpp"

struct GLFWwindow;

namespace desktop {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The wake-up choice and exit flag of the event loop, as the handlers see it.
struct EventLoop {
    enum class Mode { Wait, Poll };
    bool exiting = false;
    Mode mode = Mode::Wait;
    Instant wake_at{};
    void exit() { exiting = true; }
    void wait_until(Instant at) {
        mode = Mode::Wait;
        wake_at = at;
    }
    void poll() { mode = Mode::Poll; }
};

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

// Modifier bits as the window system reports them.
struct Modifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
};

// The developer switches read when the window is set up.
struct GpuHooks {
    std::optional<std::string> present_mode;  // TARVO_PRESENT_MODE
    std::optional<std::string> fps;           // TARVO_FPS
    std::optional<std::string> particles;     // TARVO_PARTICLES (presence, value)
    std::optional<std::string> bloom;         // TARVO_BLOOM
    std::optional<std::string> stream;        // TARVO_STREAM
    bool panel = false;                       // TARVO_PANEL
    bool bar = false;                         // TARVO_BAR
    bool fullscreen = false;                  // TARVO_FULLSCREEN
    bool animate = false;                     // TARVO_ANIMATE
    bool flash = false;                       // TARVO_FLASH

    static GpuHooks from_environment();
};

// The frame interval from TARVO_FPS: 1/N s for N >= 1, else none.
std::optional<Clock::duration> fps_interval(const std::optional<std::string>& value);
// "0", "off" and "false" switch off, anything else on.
bool override_value(const std::string& value);

struct Gpu {
    GLFWwindow* window = nullptr;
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
    Modifiers modifiers;
    std::optional<std::uint8_t> held;
    bool premultiplied = true;
    bool flash = false;
    // Where the window was before it went fullscreen.
    int windowed_x = 0, windowed_y = 0, windowed_w = 960, windowed_h = 540;

    // Builds everything that needs the window (whose GL context is current).
    static Gpu create(GLFWwindow* window, const std::optional<std::pair<std::string, themes::Theme>>& cli_theme,
                      const GpuHooks& hooks, Instant now);
    Gpu(Gpu&&) = default;
    Gpu& operator=(Gpu&&) = default;
    ~Gpu();

    void resize(std::uint32_t width, std::uint32_t height);
    void stop_stream();
    void settings_changed(Instant now);
    // The live look into the scene (and the painter's effects).
    void apply_look();
    bool fullscreen() const;
    void set_fullscreen(bool on);

private:
    Gpu() = default;
};

struct App {
    std::optional<Gpu> gpu;
    Args args;
    std::optional<std::pair<std::string, themes::Theme>> cli_theme;
    std::optional<playback::Playback> playback;
    timeline::Timeline empty;
    std::optional<telemetry::Log> log;
    std::optional<std::string> export_panel;
    std::optional<std::string> record_notice;
    files::Reveals reveals;

    bool open_dialog_hook = false;
    std::optional<double> record_for;
    std::optional<std::uint8_t> press_pitch;
    std::optional<Instant> press_release_at;
    std::optional<double> seek_to;
    std::optional<Instant> close_at;
    std::optional<Instant> minimise_at;
    std::optional<Instant> restore_at;
    GpuHooks gpu_hooks;

    // Event-loop handlers.
    void resumed(EventLoop& loop);
    void exiting();
    void about_to_wait(EventLoop& loop);

    // Window events (routed by the window glue).
    void on_resize(int width, int height);
    void on_close(EventLoop& loop);
    void on_drop(const std::filesystem::path& path);
    void on_key(int key, int scancode, int action, int mods);
    void on_cursor(double x, double y);
    void on_cursor_left();
    void on_cursor_entered();
    void on_scroll(double dx, double dy);
    void on_mouse_button(int button, int action, int mods);
    void on_iconify(bool iconified);
    void on_refresh();

    void press_key(std::uint8_t pitch, Instant now);
    void release_key(Instant now);
    std::optional<std::uint8_t> pitch_under_cursor() const;
    void toggle_fullscreen(Instant now);

    bool open_file(const std::filesystem::path& path, Instant now);
    void close_file(Instant now);
    void open_dialog();
    void dialog_answered(files::DialogPurpose purpose, std::optional<std::filesystem::path> path, Instant now);
    void panel_action(panel::Action action, Instant now);
    void record(const telemetry::Event& event);

private:
    void render_frame(Instant now, const std::vector<render::scene::TimelineView>& views);
    void stream_step();
    void statistics(Instant now);
};

// Whether a dropped file is a MIDI file: a .mid/.midi extension (any case), or
// its first four bytes read "MThd".
bool dropped_is_midi(const std::filesystem::path& path);

}  // namespace desktop
