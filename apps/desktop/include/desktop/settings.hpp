#pragma once
// The settings file "settings.toml": a few switches and numbers, the recent
// files, and the look stored as the preset it is based on plus only the values
// that differ from that preset.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "themes/library.hpp"
#include "themes/theme.hpp"

namespace desktop::settings {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;

struct Settings {
    bool particles = true;
    bool bloom = true;
    bool hud = false;
    bool stream = false;
    bool transparent = false;
    bool fullscreen = false;
    double latency_ms = 0.0;
    bool audio = true;
    std::string soundfont;
    double volume = 0.5;
    bool telemetry_upload = false;
    std::string preset = "default";
    themes::Theme theme;
    std::vector<std::string> recent;

    // Every field in order; the floats by numeric equality, so NaN never equals.
    bool operator==(const Settings&) const = default;

    // Reads the file's text; the error is the TOML reader's message.
    static std::expected<Settings, std::string> parse(std::string_view text, const themes::library::Library& library);
};

// The TOML text of the settings, with the look as a diff against its preset.
std::string to_toml(const Settings& settings, const themes::library::Library& library);

// Values given for this run only (the --theme look, the TARVO_PARTICLES,
// TARVO_BLOOM and TARVO_STREAM overrides). While the value in use still equals
// the run-only value, a save writes the value the file held instead; once the
// user changes it, the user's value is saved.
struct RunOnly {
    std::optional<bool> particles;
    std::optional<bool> bloom;
    std::optional<bool> stream;
    std::optional<std::pair<std::string, themes::Theme>> look;
};

// What a load found: the live settings (the defaults unless the file was read).
struct Loaded {
    Settings settings;
    bool from_file = false;
};

struct Store {
    std::optional<fs::path> path;
    Settings saved;
    themes::library::Library library;
    std::optional<Instant> save_at;
    RunOnly run_only;
    Settings on_disk;  // what the file holds for the run-only values
    bool leave_file = false;  // an unreadable file could not be moved aside: nothing is written over it

    // Writes the file (".tmp" then rename); `saved` moves forward only on success.
    // Does nothing without a path or with `leave_file`.
    void write(const Settings& settings);
    // What a save of `settings` puts into the file.
    Settings to_write(const Settings& settings);
    // Reads the file at `path` with `library`; an unreadable file is moved aside
    // to a ".broken" sibling (".broken.2" and on when earlier copies are there,
    // never over one), and anything but a file read whole is replaced by the
    // defaults at once. An unreadable file that cannot be moved stays as it is,
    // and `write` writes nothing until `reset_everything`. Sets the saved copies
    // and logs the outcome.
    Loaded load();
    // Writes the settings once the last change is a second old (`save_at`), and
    // only when they differ from what was saved.
    void autosave(const Settings& settings, Instant now);
    // The user reset every setting to `settings`: an unreadable file that could
    // not be moved aside at the start is tried once more, and saving resumes
    // either way, at once (the footer told the user that a reset writes over it).
    void reset_everything(const Settings& settings);

private:
    // Moves the unreadable file at `path` aside (never over an earlier copy) and
    // logs where to, or why it could not; whether it moved.
    bool set_aside();
};

// Moves an unreadable settings file aside, never over another file: to
// "NAME.broken", or, when an earlier copy holds that name, to the first free
// "NAME.broken.N" after it. `rename` renames without replacing (renameat2 with
// RENAME_NOREPLACE: 0, or -1 and errno); where that cannot be done (no such
// call, or a file system without the flag) a link and an unlink move the file.
// The name it took, or why it could not move it.
std::expected<fs::path, std::string> move_aside(const fs::path& path, int (*rename)(const char* from, const char* to));

// The user's configuration directory: XDG_CONFIG_HOME when absolute, else
// ~/.config; none without either.
std::optional<fs::path> user_config_dir();
// The program's folder in it.
std::optional<fs::path> config_dir();
std::optional<fs::path> settings_path();
std::optional<fs::path> presets_dir();
std::optional<fs::path> telemetry_path();

}  // namespace desktop::settings
