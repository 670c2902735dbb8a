/*
 * Loads and saves the program's settings as TOML in the user's config folder. Settings::parse
 * reads the known root keys and moves older top-level look entries into [theme]. It then builds
 * the theme by laying the file's [theme] over its preset, and clamps, dedupes and sanitizes the
 * rest; to_toml writes back only what differs from the preset. Store ties these to the file: load
 * reads it once and sets an unreadable file aside under a .broken name before any defaults are
 * written. write saves atomically while keeping run-only values out of the file. The path helpers
 * all hang off the XDG config directory.
 */
#include "desktop/settings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/log.hpp"
#include "themes/pack.hpp"
#include "themes/toml.hpp"

namespace desktop::settings {
namespace {

// A settings file holds the recent list and the whole look; a valid one well
// above a theme file's 64 KiB must still load, never be set aside for its size.
constexpr std::size_t settings_cap = std::size_t(1) << 20;

namespace toml = themes::toml;

auto logger() { return base::log::named("desktop::settings"); }

// How many copies of unreadable files may gather beside the settings file.
constexpr int broken_copies = 1000;

// The name of the `n`th copy (from 1) of an unreadable file at `path`: its
// name with ".broken" appended, then ".broken.2" and on.
fs::path copy_name(const fs::path& path, int n) {
    fs::path to = path;
    to += n == 1 ? std::string(".broken") : ".broken." + std::to_string(n);
    return to;
}

// The rename the move makes where the system has it.
int rename_noreplace(const char* from, const char* to) {
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting an earlier copy.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Whether a failed rename without replacing says only that it cannot be done
// that way here, not that the file cannot move, so that a second link, which
// cannot replace anything either, is tried instead: a file system without the
// flag (EINVAL, EOPNOTSUPP, which is ENOTSUP on Linux), or a kernel without
// the call or a seccomp filter refusing it (ENOSYS).
bool link_instead(int error) { return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

// Tries each copy name in turn with the given rename; EEXIST moves on to the next name, and any
// other failure ends the search. Where the rename cannot be done without replacing, a hard link to
// the new name followed by an unlink of the old one does the same job, because link also fails on
// an existing name.
std::expected<fs::path, std::string> move_aside(const fs::path& path, int (*rename)(const char* from, const char* to)) {
    for (int n = 1; n <= broken_copies; ++n) {
        const fs::path to = copy_name(path, n);
        if (rename(path.c_str(), to.c_str()) == 0) return to;
        int error = errno;
        if (link_instead(error)) {
            if (::link(path.c_str(), to.c_str()) == 0) {
                // If the old name cannot be unlinked, the new link is removed again so the file is
                // not left under two names, and the move fails.
                if (::unlink(path.c_str()) == 0) return to;
                error = errno;
                ::unlink(to.c_str());
                return std::unexpected(fmt::format("to {}: {}", base::file::shown(to), std::strerror(error)));
            }
            // A failed link keeps its own errno, so EEXIST tries the next name just as a refused
            // rename does.
            error = errno;
        }
        if (error != EEXIST)
            return std::unexpected(fmt::format("to {}: {}", base::file::shown(to), std::strerror(error)));
    }
    return std::unexpected(fmt::format("no free name: {} copies of unreadable files are there", broken_copies));
}

namespace {

const char* type_name(const toml::Value& v) {
    switch (v.kind()) {
        case toml::Value::Kind::String: return "string";
        case toml::Value::Kind::Integer:
        case toml::Value::Kind::WideInteger: return "integer";
        case toml::Value::Kind::Float: return "float";
        case toml::Value::Kind::Boolean: return "boolean";
        case toml::Value::Kind::DateTime: return "datetime";
        case toml::Value::Kind::Array: return "array";
        case toml::Value::Kind::Table: return "table";
        case toml::Value::Kind::Unrepresentable: return "number";
    }
    return "value";
}

// " at line {} column {}" where the value stands, when known.
std::string where(const toml::Value& v) {
    return v.where ? fmt::format(" at line {} column {}", v.where.line, v.where.column) : std::string();
}

std::string type_error(const std::string& key, const toml::Value& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(v), expected, key, where(v));
}

// A path holding a NUL would be cut there when the file is opened, naming
// another file: the value is refused as a wrong value of its key.
std::expected<void, std::string> check_path(const std::string& key, const toml::Value& v, const std::string& text) {
    if (text.find('\0') == std::string::npos) return {};
    return std::unexpected(
        fmt::format("invalid value: a string holding a NUL character, expected a path for key `{}`{}", key, where(v)));
}

// Reads the known keys of the root; unknown keys are ignored.
std::expected<void, std::string> read_file(const toml::Table& root, Settings& s, toml::Table& look) {
    // Each key is matched by name and read into its field. The first wrong type or value returns
    // at once and stops the whole read.
    for (const auto& [key, value] : root) {
        auto boolean = [&](bool& out) -> std::expected<void, std::string> {
            if (auto b = value.as_boolean()) {
                out = *b;
                return {};
            }
            return std::unexpected(type_error(key, value, "a boolean"));
        };
        // Floats and integers both count, so latency_ms = 10 reads as 10.0; parse checks the range
        // later.
        auto number = [&](double& out) -> std::expected<void, std::string> {
            if (auto f = value.as_float()) out = *f;
            else if (auto i = value.as_integer()) out = static_cast<double>(*i);
            else return std::unexpected(type_error(key, value, "f64"));
            return {};
        };
        auto string = [&](std::string& out) -> std::expected<void, std::string> {
            if (auto t = value.as_string()) {
                out = *t;
                return {};
            }
            return std::unexpected(type_error(key, value, "a string"));
        };
        std::expected<void, std::string> r;
        if (key == "particles") r = boolean(s.particles);
        else if (key == "bloom") r = boolean(s.bloom);
        else if (key == "hud") r = boolean(s.hud);
        else if (key == "stream") r = boolean(s.stream);
        else if (key == "transparent") r = boolean(s.transparent);
        else if (key == "fullscreen") r = boolean(s.fullscreen);
        else if (key == "latency_ms") r = number(s.latency_ms);
        else if (key == "audio") r = boolean(s.audio);
        else if (key == "soundfont") {
            r = string(s.soundfont);
            if (r) r = check_path(key, value, s.soundfont);
        }
        else if (key == "volume") r = number(s.volume);
        else if (key == "telemetry_upload") r = boolean(s.telemetry_upload);
        else if (key == "preset") r = string(s.preset);
        else if (key == "theme") {
            // The theme table is copied whole into `look`; its contents are checked later, when
            // the theme is built.
            if (auto t = value.as_table()) look = *t;
            else r = std::unexpected(type_error(key, value, "struct Theme"));
        } else if (key == "recent") {
            auto a = value.as_array();
            // A bad recent list fails at once: every item must be a string without a NUL, and the
            // list replaces any earlier one.
            if (!a) return std::unexpected(type_error(key, value, "a sequence"));
            s.recent.clear();
            for (const auto& item : *a) {
                auto t = item.as_string();
                if (!t) return std::unexpected(type_error(key, item, "a string"));
                if (auto ok = check_path(key, item, *t); !ok) return ok;
                s.recent.push_back(*t);
            }
        }
        if (!r) return r;
    }
    return {};
}

// Files before 2.2 kept parts of the look at the top level; they move into [theme].
int migrate(toml::Table& root, toml::Table& look) {
    int moved = 0;
    // Whole tables move under a name in the look; top-level plume lands as particles.
    for (auto [from, to] : {std::pair{"colors", "colors"}, {"plume", "particles"}, {"ambient", "ambient"}}) {
        const toml::Value* v = root.find(from);
        if (!v) continue;
        toml::Value value = *v;
        root.erase(from);
        if (look.contains(to)) continue;
        look.push_back(to, std::move(value));
        ++moved;
    }
    struct Single {
        const char* from;
        const char* section;
        const char* to;
    };
    for (const Single& m : {Single{"fall_seconds", "framing", "fall_seconds"}, {"key_low", "framing", "key_low"},
                            {"key_high", "framing", "key_high"}, {"bloom_threshold", "bloom", "threshold"},
                            {"bloom_strength", "bloom", "strength"}}) {
        const toml::Value* v = root.find(m.from);
        if (!v) continue;
        toml::Value value = *v;
        root.erase(m.from);
        toml::Value* section = look.find(m.section);
        // A missing section is created empty; a section that is not a table receives nothing, and
        // the old value is dropped.
        if (!section) section = &look.push_back(m.section, toml::Value(toml::Table{}));
        toml::Table* table = section->as_table();
        if (!table || table->contains(m.to)) continue;
        table->push_back(m.to, std::move(value));
        ++moved;
    }
    return moved;
}

}  // namespace

std::expected<Settings, std::string> Settings::parse(std::string_view text, const themes::library::Library& library) {
    auto parsed = toml::parse(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    const toml::Value document(std::move(*parsed));
    // A number no value can hold spoils the whole file, wherever it stands.
    if (const toml::Value* bad = toml::find_unrepresentable(document))
        return std::unexpected(fmt::format("{} at line {} column {}", bad->as_unrepresentable()->message,
                                           bad->where.line, bad->where.column));
    toml::Table root = *document.as_table();

    toml::Table look;
    // A [theme] that is not a table stays at the root so that read_file reports its type, and no
    // migration runs over it.
    bool migrate_look = true;
    if (const toml::Value* t = root.find("theme")) {
        if (const toml::Table* table = t->as_table()) {
            look = *table;
            root.erase("theme");
        } else {
            migrate_look = false;  // left in place: the record reader rejects it
        }
    }
    if (migrate_look) {
        const int moved = migrate(root, look);
        if (moved > 0) logger()->info("settings: moved {} pre-2.2 entries into [theme]", moved);
        // The merged look goes back under theme, where read_file reads it from; an empty look adds
        // no key.
        if (!look.empty()) root.insert_or_assign("theme", toml::Value(look));
    }
    // Recorded before the read, so that a file naming no preset can be matched to a built-in
    // preset below.
    const bool has_preset = root.contains("preset");

    Settings s;
    toml::Table file_look;
    if (auto r = read_file(root, s, file_look); !r) return std::unexpected(r.error());

    const themes::Theme* base = nullptr;
    std::optional<themes::Theme> user;
    // Looks the preset up among the built-in presets, then in the user's library. An unknown name
    // falls back to the default look but keeps its own name in s.preset.
    if (const auto* p = themes::pack::find(s.preset)) base = &p->theme;
    else if ((user = library.resolve(s.preset))) base = &*user;
    else {
        logger()->warn(
            "settings: preset {} is not built in and not in the presets directory; its values fall back to the "
            "default look",
            base::text::quoted(s.preset));
        base = &themes::pack::find("default")->theme;
    }
    // The file's [theme] entries are laid over the base preset's table, so a file lists only what
    // it changes.
    auto theme = themes::Theme::from_table(themes::library::merged(themes::library::table(*base), file_look));
    if (!theme) return std::unexpected(theme.error().text());
    s.theme = theme->sanitized();

    // A file naming no preset gets the id of the first built-in preset whose theme equals the
    // loaded look, or "default" when none matches.
    if (!has_preset) {
        s.preset = "default";
        for (const auto& p : themes::pack::presets())
            if (p.theme == s.theme) {
                s.preset = std::string(p.id);
                break;
            }
        logger()->info("settings: no preset named; the look is based on {}", base::text::quoted(s.preset));
    }
    // Out-of-range numbers are clamped, so latency 80 becomes 50 and volume -0.2 becomes 0; NaN or
    // infinity give 0 ms and 0.5.
    s.latency_ms = std::isfinite(s.latency_ms) ? std::clamp(s.latency_ms, -50.0, 50.0) : 0.0;
    s.volume = std::isfinite(s.volume) ? std::clamp(s.volume, 0.0, 1.0) : 0.5;

    std::vector<std::string> recent;
    // Recent entries are trimmed, empty and repeated ones are dropped, and at most the first 8 are
    // kept, in file order.
    for (const auto& entry : s.recent) {
        std::string t(base::text::trim(entry));
        if (t.empty() || std::find(recent.begin(), recent.end(), t) != recent.end()) continue;
        recent.push_back(std::move(t));
        if (recent.size() == 8) break;
    }
    s.recent = std::move(recent);
    s.theme = s.theme.sanitized();
    return s;
}

// Writes every simple key, but fullscreen only when set and recent only when not empty. The theme
// holds just the entries that differ from the preset's base and is left out when there are none.
std::string to_toml(const Settings& s, const themes::library::Library& library) {
    toml::Table root;
    root.push_back("particles", s.particles);
    root.push_back("bloom", s.bloom);
    root.push_back("hud", s.hud);
    root.push_back("stream", s.stream);
    root.push_back("transparent", s.transparent);
    if (s.fullscreen) root.push_back("fullscreen", true);
    root.push_back("latency_ms", s.latency_ms);
    root.push_back("audio", s.audio);
    root.push_back("soundfont", s.soundfont);
    root.push_back("volume", s.volume);
    root.push_back("telemetry_upload", s.telemetry_upload);
    root.push_back("preset", s.preset);
    if (!s.recent.empty()) {
        toml::Array recent;
        for (const auto& r : s.recent) recent.emplace_back(r);
        root.push_back("recent", toml::Value(std::move(recent)));
    }
    toml::Table theme = themes::library::diff(themes::library::table(s.theme),
                                              themes::library::table(library.base(s.preset)));
    if (!theme.empty()) root.push_back("theme", toml::Value(std::move(theme)));
    return toml::write(root);
}

// run_only holds values that apply to this run only. While the live value still equals such a
// value, the file keeps what it had; once the user picks something else, the mark is dropped and
// the new value is saved.
Settings Store::to_write(const Settings& settings) {
    Settings out = settings;
    // A run-only value still in use is not the user's choice: the file keeps its own.
    auto keep = [](std::optional<bool>& run, bool live, bool disk, bool& dest) {
        if (!run) return;
        // For example, particles forced off for this run with true on disk: while the live value
        // is still off, true is written; turning particles on clears the mark.
        if (live == *run) dest = disk;
        else run.reset();  // the user changed it; from now on it is theirs
    };
    keep(run_only.particles, settings.particles, on_disk.particles, out.particles);
    keep(run_only.bloom, settings.bloom, on_disk.bloom, out.bloom);
    keep(run_only.stream, settings.stream, on_disk.stream, out.stream);
    if (run_only.look) {
        // The look stays run-only only while both the preset and the theme are unchanged; changing
        // either one makes the whole look the user's.
        if (settings.preset == run_only.look->first && settings.theme == run_only.look->second) {
            out.preset = on_disk.preset;
            out.theme = on_disk.theme;
        } else {
            run_only.look.reset();
        }
    }
    return out;
}

void Store::write(const Settings& settings) {
    // Nothing is written without a path, or while an unreadable file is being left in place.
    if (!path || leave_file) return;
    const Settings out = to_write(settings);
    const std::string text = to_toml(out, library);
    std::string error;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) error = ec.message();
    else if (auto wrote = base::file::write_atomic(*path, text); !wrote) error = wrote.error();
    if (!error.empty()) {
        logger()->error("settings: could not save to {}: {}", base::file::shown(*path), error);
        return;
    }
    // saved holds the live settings that autosave compares against, and on_disk holds what the
    // file now contains after run-only values were swapped back.
    saved = settings;
    on_disk = out;
    logger()->info("settings: saved to {}", base::file::shown(*path));
}

Loaded Store::load() {
    auto slog = logger();
    enum class Outcome { Loaded, Absent, Unreadable, NoDir } outcome = Outcome::NoDir;
    std::string error;
    Settings live;
    if (path) {
        auto text = base::file::read_text(*path, settings_cap);
        if (!text) {
            // Only a missing file counts as absent; any other read error marks the file
            // unreadable.
            if (text.error().code == ENOENT) outcome = Outcome::Absent;
            else outcome = Outcome::Unreadable, error = text.error().message;
        } else if (text->empty() && base::file::has_temporary_sibling(*path)) {
            // What a save cut short, or one of an older version racing another
            // copy of the program, leaves: not a file of defaults.
            outcome = Outcome::Unreadable;
            error = "empty, beside the temporary file of an unfinished save";
        } else if (auto parsed = Settings::parse(*text, library)) {
            outcome = Outcome::Loaded;
            live = std::move(*parsed);
        } else {
            outcome = Outcome::Unreadable;
            error = parsed.error();
        }
    }
    if (path) {
        // Looked at above; what a save killed half-way left would stay for ever.
        for (const auto& stale : base::file::remove_stale_temporaries(*path))
            slog->info("settings: removed {}, left by a save that was cut short", base::file::shown(stale));
    }
    // When the unreadable file cannot be moved, leave_file blocks every write until
    // reset_everything.
    if (outcome == Outcome::Unreadable && !set_aside()) {
        // Writing the defaults now would put them over the only copy.
        leave_file = true;
    }
    saved = live;
    on_disk = live;
    // A missing or set-aside file is replaced by the defaults at once; with no path, write does
    // nothing.
    if (outcome != Outcome::Loaded) write(live);
    switch (outcome) {
        case Outcome::Loaded: slog->info("settings: loaded {}", base::file::shown(*path)); break;
        case Outcome::Absent: slog->info("settings: none at {}, using defaults", base::file::shown(*path)); break;
        case Outcome::Unreadable:
            slog->error("settings: {} is unreadable ({}), using defaults", base::file::shown(*path), error);
            break;
        case Outcome::NoDir: slog->warn("settings: no config directory on this system, nothing persists"); break;
    }
    // The flag tells the caller whether the settings came from the file.
    return {std::move(live), outcome == Outcome::Loaded};
}

// The first copy name is computed only so the log can say whether that name was already taken.
bool Store::set_aside() {
    const auto slog = logger();
    const fs::path first = copy_name(*path, 1);
    auto moved = move_aside(*path, rename_noreplace);
    if (!moved) {
        slog->error("settings: could not move the unreadable file aside ({}); it stays as it is, and nothing "
                    "is saved until a start finds the file readable or gone, or everything is reset",
                    moved.error());
        return false;
    }
    if (*moved == first)
        slog->warn("settings: moved the unreadable file to {}", base::file::shown(*moved));
    else
        slog->warn("settings: moved the unreadable file to {}, since {} holds an earlier one",
                   base::file::shown(*moved), base::file::shown(first));
    return true;
}

// Acts only while an unreadable file is being left alone; if the file still cannot be moved, the
// defaults are written over it.
void Store::reset_everything(const Settings& settings) {
    if (!leave_file) return;
    if (!set_aside())
        logger()->warn("settings: everything was reset, so the defaults are saved over the unreadable {}",
                       base::file::shown(*path));
    leave_file = false;
    write(settings);
}

void Store::autosave(const Settings& settings, Instant now) {
    // Writes only once save_at is at least one second old, then clears it, so one request saves at
    // most once; nothing is written when the settings equal the last saved ones.
    if (!save_at || now - *save_at < std::chrono::seconds(1)) return;
    save_at.reset();
    if (settings != saved) write(settings);
}

std::optional<fs::path> user_config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return std::nullopt;
}

// Every settings file lives in the program's folder under the config folder, so each path below is
// absent whenever that folder is.
std::optional<fs::path> config_dir() {
    auto d = user_config_dir();
    if (!d) return std::nullopt;
    return *d / "nivra";
}

std::optional<fs::path> settings_path() {
    auto d = config_dir();
    if (!d) return std::nullopt;
    return *d / "settings.toml";
}

std::optional<fs::path> presets_dir() {
    auto d = config_dir();
    if (!d) return std::nullopt;
    return *d / "presets";
}

std::optional<fs::path> telemetry_path() {
    auto d = config_dir();
    if (!d) return std::nullopt;
    return *d / "events.jsonl";
}

}  // namespace desktop::settings
