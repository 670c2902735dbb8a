#pragma once
// The application record the event loop drives. Its handlers live one room per
// concern: lifecycle.cpp (first resume and loop exit), window_events.cpp,
// frame_loop.cpp (one pass, step by step), file_actions.cpp (panel actions,
// files and dialogs); the features have a file each (export_shell.cpp, live.cpp,
// sound_upkeep.cpp, telemetry_upkeep.cpp, hooks.cpp, panel_pass.cpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/preview.hpp"
#include "base/thread.hpp"
#include "desktop/args.hpp"
#include "desktop/event_loop.hpp"
#include "desktop/export_form.hpp"
#include "desktop/export_job.hpp"
#include "desktop/files.hpp"
#include "desktop/gpu.hpp"
#include "desktop/hooks.hpp"
#include "desktop/keys.hpp"
#include "desktop/leftovers.hpp"
#include "desktop/live.hpp"
#include "desktop/panel.hpp"
#include "desktop/playback.hpp"
#include "desktop/sound.hpp"
#include "midi_input/ports.hpp"
#include "render/scene.hpp"
#include "telemetry/log.hpp"
#include "telemetry/upload.hpp"
#include "themes/theme.hpp"
#include "timeline/timeline.hpp"

namespace desktop {

// The panel actions each group handler of App takes: App::panel_action routes
// them by these lists, and each handler's static_assert catches an action of
// its list that it does not handle.
template <class T, class... Group>
inline constexpr bool one_of = (std::is_same_v<T, Group> || ...);
template <class T>
inline constexpr bool preset_group = one_of<T, panel::Action::ApplyPreset, panel::Action::SavePreset,
                                            panel::Action::ResetLook, panel::Action::RescanPresets>;
template <class T>
inline constexpr bool export_group = one_of<T, panel::Action::ChooseVideo, panel::Action::ChooseAudio,
                                            panel::Action::StartExport, panel::Action::CancelExport>;
template <class T>
inline constexpr bool recording_group = one_of<T, panel::Action::StartRecording, panel::Action::StopRecording>;

struct App {
    std::optional<Gpu> gpu;
    Args args;
    std::optional<std::pair<std::string, themes::Theme>> cli_theme;
    std::optional<playback::Playback> playback;
    std::optional<live::Live> live;
    std::optional<export_::Job> export_;
    // Sound renders of cancelled exports, collected once their threads end.
    sound::Abandoned export_renders;
    // What ended exports left to do (an encoder's stop, a partial video's
    // deletion on a storage that has not answered), looked at each pass.
    export_::Cleanups export_cleanups;
    std::optional<export_::Outcome> outcome;
    timeline::Timeline empty;
    std::optional<telemetry::Log> log;
    std::optional<audio::Preview> preview;
    std::optional<audio::Status> audio_status;
    // The SoundFont path last wanted and when it was first seen wanted.
    std::optional<std::pair<std::filesystem::path, Instant>> font_request;
    std::optional<sound::Font> font;
    // The chosen font's headers, judged while no preview has loaded it.
    sound::FontCheck font_check;
    // A running upload pass; dropping it stops the pass and joins its thread.
    std::optional<telemetry::upload::Uploader> uploader;
    std::optional<std::string> export_panel;
    std::optional<std::string> record_notice;
    files::Reveals reveals;
    // Preview threads let go of: joined once they end, and all at exit.
    base::thread::Retired sound_threads;
    audio::Output audio_output;

    bool open_dialog_hook = false;
    std::optional<double> record_for;
    std::optional<std::uint8_t> press_pitch;
    std::optional<Instant> press_release_at;
    std::optional<double> seek_to;
    std::optional<Instant> close_at;
    std::optional<Instant> minimise_at;
    std::optional<Instant> restore_at;
    std::optional<Instant> export_cancel_at;
    // TARVO_EXPORT_CANCEL_ON: Cancel is pressed once this file exists.
    std::optional<MarkWatch> export_cancel_on;
    std::optional<Instant> record_stop_at;
    GpuHooks gpu_hooks;
    // The Playback.version last sent to the preview, and the volume.
    std::optional<std::uint64_t> clock_sent;
    float volume_sent = 0.0f;
    std::optional<Instant> audio_stats_at;
    // The upload switch last acted on; none until the first pass with a window,
    // which starts a pass when it is on and forgets a stored id when it is off.
    std::optional<bool> upload_applied;
    // Where uploads go; main sets the program's own.
    telemetry::upload::Endpoint endpoint;
    // The running export came from the command line.
    bool cli_export = false;
    // The MIDI port library live input opens its back end and loopback on;
    // an in-process test sets another before the first resume.
    std::shared_ptr<midi_input::ports::PortLibrary> ports = midi_input::ports::alsa();
    // What main returns after a normal loop.
    int exit_status = 0;
    // Files of this run that an end at once deletes (an export's video under
    // its temporary name); main shares it with the signal watcher.
    std::shared_ptr<leftovers::Scratch> scratch = std::make_shared<leftovers::Scratch>();

    // ---- first resume and loop exit (lifecycle.cpp)
    std::expected<void, Stop> resumed(EventLoop& loop);
    void exiting();
    // The X connection is gone (Xlib's handler, on the main thread, within the
    // window-system call that found it gone): a running export that has handed
    // frames to its encoder is finished with them (export_display_lost), then
    // the process ends at once, leaving no child and no scratch file, with
    // what that export's end says (else 1).
    [[noreturn]] void display_lost();

    // ---- window events (window_events.cpp)
    void on_resize(int width, int height);
    void on_close(EventLoop& loop);
    void on_drop(const std::filesystem::path& path);
    void on_key(const keys::Event& event);
    // The key table, for a press the panel did not take.
    void key_pressed(const keys::Event& event, Instant now);
    void on_char(char32_t codepoint);
    void on_focus(bool focused);
    void on_cursor(double x, double y);
    void on_cursor_left();
    void on_cursor_entered();
    void on_scroll(double dx, double dy);
    void on_mouse_button(int button, bool pressed);  // button 0 is the primary
    void on_iconify(bool iconified);
    void on_refresh();

    void press_key(std::uint8_t pitch, Instant now);
    void release_key(Instant now);
    std::optional<std::uint8_t> pitch_under_cursor() const;
    void toggle_fullscreen(Instant now);

    // ---- one pass of the frame loop (frame_loop.cpp), whose steps run in this order
    void about_to_wait(EventLoop& loop);
    void export_step(EventLoop& loop);  // export_shell.cpp
    void stream_step();
    void live_step(Instant now);  // live.cpp
    void hooks_due(Instant now);  // hooks.cpp
    std::vector<render::scene::TimelineView> views(Instant now) const;
    // True when the frame was presented on the window.
    bool render_frame(Instant now, const std::vector<render::scene::TimelineView>& views);
    void statistics(Instant now);
    void autosave(Instant now);
    void present_samples(bool presented);  // live.cpp
    void playback_end(Instant now);
    void sound_upkeep(Instant now);      // sound_upkeep.cpp
    void telemetry_upkeep(Instant now);  // telemetry_upkeep.cpp
    void first_frame_hooks(Instant now);  // hooks.cpp
    void pending_action(Instant now);
    void dialog_poll(Instant now);
    void wake(EventLoop& loop);

    // ---- inside a rendered frame
    void flash_quad(std::vector<render::quads::Instance>& quads);  // live.cpp
    void panel_pass(Instant now);                               // panel_pass.cpp
    // The values a panel pass at `now` reads (panel_pass.cpp).
    panel::View panel_view(Instant now);

    // ---- panel actions, files and dialogs (file_actions.cpp)
    void panel_action(panel::Action action, Instant now);
    void preset_action(panel::Action action, Instant now);
    bool open_file(const std::filesystem::path& path, Instant now);
    void close_file(Instant now);
    void open_dialog();
    void dialog_answered(files::DialogPurpose purpose, std::optional<std::filesystem::path> path, Instant now);

    // ---- export (export_shell.cpp; the job itself in export_job.cpp)
    // Whether a signal has asked the program to stop (the signal watcher's
    // `requested`); main sets it.
    std::function<bool()> stop_requested;
    // Told as a finish of an export's video begins (true) and ends (false):
    // the exit's, or the one after a lost X server; main tells the signal
    // watcher, which takes a first signal meanwhile (a logout after the
    // close) as asking for what is under way already.
    std::function<void(bool)> finishing_export = [](bool) {};
    // Whether the exit, begun now, finishes an export's video (export_exit):
    // main begins the exit in the finish's phase then, in one step.
    bool exit_finishes_export() const;
    // Whether the program is being stopped though its loop may not have seen it
    // yet: a signal asked (stop_requested), or one is still pending for the
    // process, unread by the watcher.
    bool stop_asked() const;
    // The job's clock starts when it is set up, its encoder or sound started.
    std::expected<void, std::string> start_export(const export_::Request& request, bool cli);
    void export_ended(EventLoop& loop, export_::Outcome outcome);
    // A start that the output's storage answered with a refusal, passes
    // later: logged as "export: cannot start: ..."; a command-line export
    // ends with 2.
    void export_start_failed(EventLoop& loop, std::string error);
    // Takes the job out of `export_` and leaves its encoder's stop and its
    // video's deletion to export_cleanups, never waiting; `ended`, the
    // outcome it ends with, gets the clean-up's ticket.
    void wind_down_export(export_::Outcome& ended);
    // What an end at once says from now on of the export's outcome, and the
    // status it then ends with for a command-line export whose video is in place.
    void settle_export(const export_::Outcome& outcome);
    std::expected<void, Stop> start_cli_export();
    void export_action(panel::Action action, Instant now);
    bool export_refuses_open(const std::filesystem::path& path);
    bool export_refuses_close();
    void export_file_changed();
    void export_dialog_answered(files::DialogPurpose purpose, std::optional<std::filesystem::path> path, Instant now);
    void export_exit();
    // The export's part of a lost X server (display_lost): a job whose encoder
    // has frames is finished as a stop finishes it, from those frames alone
    // (the staged ones are dropped, the encoder's input ends under the exit's
    // limits, the file is judged and put in place), with no GL and no
    // window-system call; one whose sound still renders, or whose encoder has
    // no frame yet, writes nothing. The job stays in `export_`, its GL objects
    // unreleased, for the caller to end the process. The status to end with:
    // 0 only for a command-line export's whole video. Called within Xlib's
    // handler of the lost connection.
    int export_display_lost();
    void start_dialog(files::DialogPurpose purpose, const files::DialogSpec& spec, const std::string& opened);

    // ---- live input and recording (live.cpp)
    void set_up_live(Instant now);
    void recording_action(panel::Action action, Instant now);
    void start_recording(Instant now);
    void stop_recording(Instant now);
    void toggle_recording(Instant now);
    // Writes the takes waiting in `Live.unsaved` (and `take`, when given) and
    // returns the last one written with its take, for the caller to open.
    std::optional<std::pair<std::filesystem::path, record::Take>> save_takes(std::optional<record::Take> take);
    void record(const telemetry::Event& event);
    void live_exit();

    // ---- sound preview (sound_upkeep.cpp)
    void sound_file_opened();
    void sound_file_closed();
    void sound_exit();
    void open_preview(const std::filesystem::path& font, Instant now);
    // Hands the running preview's thread to sound_threads and drops the handle.
    void drop_preview();
    // Whether an export that renders its sound with the chosen font fails to
    // load it: the preview's word once it has given one about that font, else
    // the font's own headers (with the Audio switch off, another font still
    // playing, or the preview still loading it).
    bool font_unloadable();

    // ---- telemetry upload (telemetry_upkeep.cpp)
    void telemetry_exit();

    // ---- developer hooks read at start (hooks.cpp)
    void read_start_hooks(Instant start);
};

// Whether a dropped file is a MIDI file: a .mid/.midi extension (any case), or
// its first four bytes read "MThd".
bool dropped_is_midi(const std::filesystem::path& path);

}  // namespace desktop
