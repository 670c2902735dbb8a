#pragma once
// What the control panel keeps between passes and the requests it (and the
// shortcut keys and dropped files) hands to the shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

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

struct Panel {
    Inputs inputs;
    // The top bar shows while the current instant is before this.
    std::optional<std::chrono::steady_clock::time_point> bar_until;
    bool open = false;    // the settings window is shown
    bool pinned = false;  // the top bar is always shown
};

}  // namespace desktop::panel
