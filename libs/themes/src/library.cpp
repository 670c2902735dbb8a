// User preset library and the table diff and merge.
#include "themes/library.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "themes/file.hpp"
#include "themes/pack.hpp"

namespace themes::library {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        if (auto existing = spdlog::get("themes::library")) return existing;
        auto made = spdlog::default_logger()->clone("themes::library");
        spdlog::register_logger(made);
        return made;
    }();
    return logger;
}

[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Unicode white space, as UTF-8, that save trims from both ends of a name.
std::size_t space_at(std::string_view s, std::size_t i) {
    static constexpr std::string_view multi[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    const char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view m : multi)
        if (s.substr(i, m.size()) == m) return m.size();
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = space_at(s, 0);
        if (!n) break;
        s.remove_prefix(n);
    }
    for (;;) {
        bool cut = false;
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            const std::size_t at = s.size() - len;
            if (space_at(s, at) == len) {
                s.remove_suffix(len);
                cut = true;
                break;
            }
        }
        if (!cut) break;
    }
    return s;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                   : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (!len || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The stem in double quotes with its special characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void sort_by_slug(std::vector<UserPreset>& list) {
    std::stable_sort(list.begin(), list.end(), [](const UserPreset& a, const UserPreset& b) { return a.slug < b.slug; });
}

}  // namespace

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

const Theme& Library::base(std::string_view name) const {
    if (const auto* p = pack::find(name)) return p->theme;
    for (const UserPreset& u : presets)
        if (u.slug == name) return u.theme;
    if (const auto* p = pack::find("default")) return p->theme;
    stop("the default preset");
}

std::optional<Theme> Library::resolve(std::string_view name) const {
    if (const auto* p = pack::find(name)) return p->theme;
    for (const UserPreset& u : presets)
        if (u.slug == name) return u.theme;
    return std::nullopt;
}

std::expected<std::string, std::string> Library::save(std::string_view name, const Theme& theme) {
    const std::string trimmed(trim(name));
    const std::string s = slug(trimmed);
    if (s.empty()) return std::unexpected(std::string("A preset needs a name"));
    if (pack::find(s)) return std::unexpected(trimmed + " is a built-in preset; choose another name");
    if (!dir) return std::unexpected(std::string("No presets directory on this system"));

    const std::filesystem::path path = *dir / (s + ".toml");
    Theme saved = theme;
    saved.name = trimmed;
    const std::string text = saved.to_toml();

    auto failed = [&](const std::string& why) {
        return std::unexpected("Could not write " + path.string() + ": " + why);
    };
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return failed(ec.message());
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::FILE* out = std::fopen(tmp.c_str(), "wbe");
        if (!out) return failed(std::error_code(errno, std::generic_category()).message());
        const bool wrote = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        const int write_errno = errno;
        const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
        const int flush_errno = errno;
        const bool closed = std::fclose(out) == 0;
        if (!wrote) return failed(std::error_code(write_errno, std::generic_category()).message());
        if (!flushed || !closed) return failed(std::error_code(flush_errno, std::generic_category()).message());
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) return failed(ec.message());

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

void Library::rescan() {
    presets.clear();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            log()->warn("presets: cannot read {}: {}", dir->string(), ec.message());
        return;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path path = *dir / it->path().filename();
        const std::string ext = path.extension().string();
        const std::string stem = path.stem().string();
        if (ext != ".toml" || !valid_utf8(stem)) continue;
        if (pack::find(stem)) {
            log()->warn("presets: {} shadows the built-in {} and is ignored", path.string(), debug_quoted(stem));
            continue;
        }
        auto text = file::read(path);
        if (!text) {
            log()->warn("presets: {} is unreadable: {}", path.string(), text.error());
            continue;
        }
        auto theme = Theme::parse(*text);
        if (!theme) {
            log()->warn("presets: {} is unreadable: {}", path.string(), theme.error().text());
            continue;
        }
        presets.push_back(UserPreset{stem, path, std::move(*theme)});
    }
    sort_by_slug(presets);
}

toml::Table table(const Theme& theme) {
    auto parsed = toml::parse(theme.to_toml());
    if (!parsed) stop("a serialised theme parses");
    return std::move(*parsed);
}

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
