#pragma once
// The control panel as the shell sees it: the requests it (and the shortcut
// keys and dropped files) hands to the shell, the values it reads each pass,
// and the state kept between passes, including the GUI toolkit's context.
//
// The panel never acts on the application: each pass draws from a `View`,
// edits the settings, the export form and `Inputs` in place, and returns at
// most one `Action`. Everything here runs on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/export_form.hpp"
#include "desktop/export_job.hpp"
#include "desktop/files.hpp"
#include "desktop/keys.hpp"
#include "desktop/settings.hpp"
#include "themes/library.hpp"

struct GLFWwindow;

namespace desktop::panel {

// One request, carried out by App::panel_action near the end of a pass.
struct Action {
    struct ApplyPreset {
        std::string id;
    };
    struct SavePreset {
        std::string name;
    };
    struct ResetLook {};
    struct RescanPresets {};
    struct OpenDialog {};
    struct OpenPath {
        std::filesystem::path path;
    };
    struct ChooseVideo {};
    struct ChooseAudio {};
    struct StartExport {};
    struct CancelExport {};
    struct ShowInFolder {
        std::filesystem::path path;
    };
    struct StartRecording {};
    struct StopRecording {};
    struct ToggleFullscreen {};
    struct CloseFile {};
    struct PlayPause {};
    struct Seek {
        double seconds = 0.0;
    };

    using Variant = std::variant<ApplyPreset, SavePreset, ResetLook, RescanPresets, OpenDialog, OpenPath, ChooseVideo,
                                 ChooseAudio, StartExport, CancelExport, ShowInFolder, StartRecording, StopRecording,
                                 ToggleFullscreen, CloseFile, PlayPause, Seek>;

    template <class T>
    Action(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    Variant value;
};

// Text typed into the panel, kept between passes.
struct Inputs {
    std::string path;
    std::string name;
};

// A recording in progress: seconds so far (never negative) and notes so far.
struct Recording {
    double seconds = 0.0;
    std::uint64_t notes = 0;
};

// The open file's clock: position now, end, and whether it runs.
struct Transport {
    double position = 0.0;
    double end = 0.0;
    bool playing = false;
};

enum class Receivers { No, Yes, Unknown };

// A running frame stream: its own description (a copy), transport name and receivers.
struct StreamStatus {
    std::string describe;
    std::string path;
    Receivers receivers = Receivers::Unknown;
};

// The install id as the Privacy card shows it. Reading it touches the disk, so
// it is read again only when it can have changed: the first time the card is
// drawn (again after passes without it), when the upload switch or the folder
// changes, after an upload pass ended (the shell calls `expire`), and
// otherwise at most once a second.
class InstallIdShown {
public:
    // The id stored in `folder` while uploading is on (none when there is none,
    // or the folder is empty); nothing is read while it is off. `seconds` and
    // `pass` are the GUI toolkit's clock and pass number.
    const std::optional<std::string>& read(const std::filesystem::path& folder, bool upload, double seconds,
                                           int pass);
    void expire() { read_at_.reset(); }

private:
    std::optional<std::string> id_;
    std::filesystem::path folder_;
    std::optional<double> read_at_;
    std::optional<int> last_pass_;
    bool upload_ = false;
};

// The application values one pass reads. The shell builds it right before the
// pass; texts and paths are borrowed for the pass (the SoundFont's name and
// the stream's description are copies), `settings` and `form` are edited in
// place, and `reset_everything` is set by the pass.
struct View {
    settings::Settings& settings;
    export_::Form& form;
    const themes::library::Library& library;
    // Present while a take is recorded. Live input fills it; until the shell
    // has live input it stays absent.
    std::optional<Recording> recording{};
    // Present while an export job exists: its progress at the pass's instant.
    std::optional<export_::Progress> export_progress{};
    const export_::Outcome* outcome = nullptr;  // the last export's result
    std::optional<std::string> sound_name{};  // what the chosen SoundFont is called (a copy)
    bool file_open = false;
    std::optional<files::DialogPurpose> dialog{};  // the native dialog waiting for an answer
    std::optional<StreamStatus> stream_status{};
    std::optional<std::string_view> file_summary{};
    std::optional<std::string_view> file_notice{};
    bool choosing = false;  // the open-MIDI dialog is waiting
    std::optional<Transport> transport{};
    std::optional<std::string_view> record_notice{};
    const std::filesystem::path* settings_path = nullptr;
    // The settings file was unreadable and could not be moved aside, so nothing
    // is saved over it: the footer says so where it names the file.
    bool saving_held = false;
    // Set by the pass when "Reset everything to defaults" was pressed.
    bool reset_everything = false;
    const std::filesystem::path* log_path = nullptr;
    std::optional<std::string_view> presets_notice{};
    std::optional<std::string_view> audio_notice{};
    // The chosen SoundFont cannot be loaded (the preview found so, or, while
    // none has loaded it, its headers say so), so an export with it fails.
    bool sound_unloadable = false;
    std::optional<std::string_view> upload_notice{};
    // The Privacy card's copy of the install id (Panel.install_id). Without
    // one the card reads the id every pass it is drawn.
    InstallIdShown* install_id = nullptr;
    // A MIDI client was opened. Live input sets it; until then it stays false.
    bool live = false;
    bool window_fullscreen = false;
};

// The bar-related values passed beside the View.
struct BarFlags {
    bool& open;              // Panel.open: the settings window is shown
    bool keep_bar = false;   // set by the pass when the pointer is over the bar or the transport
    bool bar_visible = false;
    bool to_export = false;  // set by the bar's "Export": the settings window scrolls to that card
};

// Window events for the panel, in the window system's terms (GLFW key and
// button numbers, window coordinates).
struct PointerMoved {
    float x = 0.0f, y = 0.0f;
};
struct PointerLeft {};
struct ButtonChanged {
    int button = 0;
    bool down = false;
};
struct KeyChanged {
    int key = 0;  // -1: a key the toolkit has no number for, carried only for `press`
    bool down = false;
    // A press the shell acts on unless a widget held the keyboard when the
    // toolkit took it (see Panel::take_presses).
    std::optional<keys::Event> press{};
};
struct Typed {
    unsigned codepoint = 0;
};
struct Wheel {
    float dx = 0.0f, dy = 0.0f;
};
struct FocusChanged {
    bool focused = false;
};
using InputEvent = std::variant<PointerMoved, PointerLeft, ButtonChanged, KeyChanged, Typed, Wheel, FocusChanged>;

struct Probe;
struct Ui;
struct Gui;  // the GUI toolkit's context, window glue, renderer and per-pass memory

struct Panel {
    Inputs inputs;
    InstallIdShown install_id;
    // The top bar shows while the current instant is before this.
    std::optional<std::chrono::steady_clock::time_point> bar_until;
    bool open = false;    // the settings window is shown
    bool pinned = false;  // the top bar is always shown
    std::unique_ptr<Gui> gui;  // none until set_up
    // Filled by every pass that is not handed a probe of its own: tests of the
    // running shell attach one to find the controls its passes drew.
    Probe* probe = nullptr;

    Panel();
    Panel(Panel&&) noexcept;
    Panel& operator=(Panel&&) noexcept;
    ~Panel();

    // A new GUI context with the panel's style and fonts for a content scale.
    // With a window, the toolkit's window glue is set up for it without its own
    // callbacks (the shell feeds events through `feed`); `renderer` sets up the
    // GL renderer, which needs a current GL 3.3 context. Without a window the
    // screen size comes from `set_screen` (tests, headless).
    void set_up(GLFWwindow* window, float scale, bool renderer);
    void set_screen(float width, float height);

    // Queues a window event for the next pass. A pointer event is judged as it
    // arrives, against what shows then (see `pointer_taken`); a wheel notch
    // that is not the panel's is not queued.
    void feed(const InputEvent& event);
    // Whether events wait for a pass to hand them to the toolkit.
    bool queued() const;
    // Whether the pointer event fed last (a move, the pointer leaving, a
    // button, the wheel) is the panel's alone: it is while a list or picker is
    // open, during a press that began on the panel, and otherwise when the
    // pointer is over what the last pass drew, less the settings window once
    // it is closed.
    bool pointer_taken() const;
    // Whether one of the panel's widgets held the keyboard when the last pass
    // ended (a text field being typed into, a control held down): keys are
    // then the panel's alone.
    bool wants_keyboard() const;
    // Whether a key press is the panel's alone: every key while a widget holds
    // the keyboard, and Esc while a list or picker is open (Esc closes it; the
    // next Esc is the shell's, which closes the settings window).
    bool keeps(const keys::Event& key) const;
    // The key presses fed with `press` that the passes since the last call
    // handed to the toolkit while none of its widgets held the keyboard, in
    // order: the shell acts on them. A press fed behind other input waits for
    // its pass, since only that pass knows whether the input before it (a
    // click into a field, Enter leaving one) gave the keyboard to a widget.
    std::vector<keys::Event> take_presses();

    // One pass: hands queued input to the toolkit, draws the panel and returns
    // its action. Tests attach a probe to see every control drawn.
    std::optional<Action> pass(View& view, BarFlags& flags, Probe* probe = nullptr);
    // One pass that draws `body` instead of the panel (tests of single widgets).
    void frame(const std::function<void(Ui&)>& body, Probe* probe = nullptr);
    // Draws the last pass into the bound framebuffer (needs the renderer).
    void render();
};

// The draw pass: the bar and the transport while the bar is visible (else the
// recording spot during a recording), then the settings window while open.
// The last action drawn wins.
std::optional<Action> draw(Ui& ui, View& view, Inputs& inputs, BarFlags& flags);

}  // namespace desktop::panel
