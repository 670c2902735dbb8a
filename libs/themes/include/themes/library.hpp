#pragma once
// The user's own presets in their folder, and the table diff and merge with
// which a look is stored as its changes against a preset.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "themes/theme.hpp"
#include "themes/toml.hpp"

namespace themes::library {

struct UserPreset {
    std::string slug;  // the file stem: sort and lookup key
    std::filesystem::path path;
    Theme theme;  // its name is the display name
};

// Lower-case ASCII letters and digits, runs of anything else as one inner "-".
std::string slug(std::string_view name);

struct Library {
    std::optional<std::filesystem::path> dir;  // absent without a configuration folder
    std::vector<UserPreset> presets;           // sorted by slug (byte order)

    // The built-in preset with that id, else the user preset with that slug,
    // else the built-in "default".
    const Theme& base(std::string_view name) const;
    // The built-in preset with that id, else the user preset with that slug.
    std::optional<Theme> resolve(std::string_view name) const;
    // Writes the theme under the slug of the trimmed name; returns the slug or
    // the message to show.
    std::expected<std::string, std::string> save(std::string_view name, const Theme& theme);
    // Rebuilds the list from the folder; problems are logged as warnings.
    void rescan();
};

// The theme's TOML table (its document parsed back): every key present.
toml::Table table(const Theme& theme);
// What `table` has that `base` lacks or holds differently; sub-tables recursively.
toml::Table diff(toml::Table table, const toml::Table& base);
// `base` with `overlay` laid over it: sub-tables merged, other values replaced.
toml::Table merged(toml::Table base, toml::Table overlay);

}  // namespace themes::library
