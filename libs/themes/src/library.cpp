// User preset library and the table diff and merge.
#include "themes/library.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "themes/pack.hpp"

namespace themes::library {
namespace {

// Returns this module's logger. It is created on the first call and shared by every later call
// through the function-local static.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = base::log::named("themes::library");
    return logger;
}

// Reports a broken internal expectation on stderr and aborts. It is used where no sensible result
// exists, such as a missing built-in "default" preset or a theme whose own TOML does not parse
// again.
[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Orders presets by slug so listings are name-sorted. The stable sort keeps entries with equal
// slugs in their current relative order.
void sort_by_slug(std::vector<UserPreset>& list) {
    std::stable_sort(list.begin(), list.end(), [](const UserPreset& a, const UserPreset& b) { return a.slug < b.slug; });
}

}  // namespace

// Keeps only ASCII letters and digits, lowercases capitals, and puts one "-" between kept runs, so
// separators at either end vanish. Trace for "  My Preset #2!": the leading spaces add nothing
// because out is empty, "My" gives "my", " Preset" gives "-preset", " #2" gives "-2", and the
// trailing "!" is dropped, giving "my-preset-2". Input with no ASCII letters or digits yields an
// empty string.
std::string slug(std::string_view name) {
    std::string out;
    bool separated = false;
    for (char ch : name) {
        const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
        const bool digit = ch >= '0' && ch <= '9';
        if (letter || digit) {
            if (separated && !out.empty()) out += '-';
            out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
            separated = false;
        } else {
            // Every byte of a non-ASCII character is a separator; a run stays one "-".
            separated = true;
        }
    }
    return out;
}

// Looks in the built-ins first, then among user presets by slug, then falls back to the built-in
// "default", and aborts if even that is absent. A returned reference into presets is invalidated
// when save appends to the vector or rescan clears it.
const Theme& Library::base(std::string_view name) const {
    if (const auto* p = pack::find(name)) return p->theme;
    for (const UserPreset& u : presets)
        if (u.slug == name) return u.theme;
    if (const auto* p = pack::find("default")) return p->theme;
    stop("the default preset");
}

// Uses the same lookup order as base, but returns a copy and yields nullopt on no match instead of
// substituting the default.
std::optional<Theme> Library::resolve(std::string_view name) const {
    if (const auto* p = pack::find(name)) return p->theme;
    for (const UserPreset& u : presets)
        if (u.slug == name) return u.theme;
    return std::nullopt;
}

// Writes the theme to <dir>/<slug>.toml and returns the slug. For example, "  Night Sky " is
// trimmed to "Night Sky" and written to night-sky.toml with that display name.
std::expected<std::string, std::string> Library::save(std::string_view name, const Theme& theme) {
    const std::string trimmed(base::text::trim(name));
    const std::string s = slug(trimmed);
    if (s.empty()) return std::unexpected(std::string("A preset needs a name"));
    // Built-in slugs are refused because rescan skips any file whose stem matches a built-in, so
    // such a preset would disappear on the next scan.
    if (pack::find(s)) return std::unexpected(trimmed + " is a built-in preset; choose another name");
    if (!dir) return std::unexpected(std::string("No presets directory on this system"));

    const std::filesystem::path path = *dir / (s + ".toml");
    Theme saved = theme;
    // The file records the trimmed display name, not the slug. The caller's theme is left
    // unchanged.
    saved.name = trimmed;
    const std::string text = saved.to_toml();

    auto failed = [&](const std::string& why) {
        return std::unexpected("Could not write " + path.string() + ": " + why);
    };
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return failed(ec.message());
    // presets is touched only after the write succeeds, so a failed save leaves the list as it
    // was.
    if (auto wrote = base::file::write_atomic(path, text); !wrote) return failed(wrote.error());

    // An existing slug is updated in place, which keeps the sort order. A new slug is appended and
    // the list is re-sorted.
    for (UserPreset& u : presets)
        if (u.slug == s) {
            u.path = path;
            u.theme = std::move(saved);
            return s;
        }
    presets.push_back(UserPreset{s, path, std::move(saved)});
    sort_by_slug(presets);
    return s;
}

// Rebuilds presets from the directory's .toml files. The list is cleared first, so with no
// directory, or one that cannot be opened, it ends empty. A directory that does not exist is not
// logged.
void Library::rescan() {
    presets.clear();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            log()->warn("presets: cannot read {}: {}", base::file::shown(*dir), ec.message());
        return;
    }
    // An error from increment is seen at the top of the next pass and ends the scan, keeping the
    // presets already read.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path path = *dir / it->path().filename();
        const std::string ext = path.extension().string();
        const std::string stem = path.stem().string();
        // The stem is used as the slug as it stands, without passing through slug(), so a
        // hand-named "Dark Mode.toml" is found under "Dark Mode".
        if (ext != ".toml" || !base::utf8::valid(stem)) continue;
        if (pack::find(stem)) {
            log()->warn("presets: {} shadows the built-in {} and is ignored", base::file::shown(path),
                        base::text::quoted(stem));
            continue;
        }
        auto text = base::file::read_text(path, base::file::text_cap);
        if (!text) {
            log()->warn("presets: {} is unreadable: {}", base::file::shown(path), text.error().message);
            continue;
        }
        auto theme = Theme::parse(*text);
        if (!theme) {
            log()->warn("presets: {} is unreadable: {}", base::file::shown(path), theme.error().text());
            continue;
        }
        presets.push_back(UserPreset{stem, path, std::move(*theme)});
    }
    // Directory iteration order is unspecified, so the list is sorted after the scan.
    sort_by_slug(presets);
}

// Produces a theme's TOML table by serialising and reparsing it. A failed reparse means to_toml
// and the parser disagree, which aborts.
toml::Table table(const Theme& theme) {
    auto parsed = toml::parse(theme.to_toml());
    if (!parsed) stop("a serialised theme parses");
    return std::move(*parsed);
}

// Keeps each key of table whose value is missing from base or differs from it. Tables present on
// both sides are compared recursively, and subtables that end up empty are dropped. Keys found
// only in base are not recorded, and arrays are compared whole. Example: notes={radius=0.5,
// core=0.45} against notes={radius=0.35, core=0.45} gives notes={radius=0.5}.
toml::Table diff(toml::Table table, const toml::Table& base) {
    toml::Table out;
    for (auto& [key, value] : table) {
        const toml::Value* other = base.find(key);
        if (!other) {
            out.push_back(std::move(key), std::move(value));
        } else if (value.is_table() && other->is_table()) {
            toml::Table sub = diff(std::move(*value.as_table()), *other->as_table());
            if (!sub.empty()) out.push_back(std::move(key), toml::Value(std::move(sub)));
        } else if (!toml::equal(value, *other)) {
            out.push_back(std::move(key), std::move(value));
        }
    }
    return out;
}

// Lays overlay over base. Where both sides hold a table, the two are merged key by key; any other
// overlay value replaces or adds the base entry, and base keys the overlay lacks survive. Example:
// base notes={radius=0.35, core=0.45} with overlay notes={radius=0.5} gives notes={radius=0.5,
// core=0.45}.
toml::Table merged(toml::Table base, toml::Table overlay) {
    for (auto& [key, value] : overlay) {
        toml::Value* present = base.find(key);
        if (present && present->is_table() && value.is_table()) {
            *present = toml::Value(merged(std::move(*present->as_table()), std::move(*value.as_table())));
        } else {
            base.insert_or_assign(std::move(key), std::move(value));
        }
    }
    return base;
}

}  // namespace themes::library
