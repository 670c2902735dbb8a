// The take: feeding it, trimming it to its first note, the folders it may go
// to and writing it under a name that never replaces an earlier take.

#include "desktop/record.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "desktop/files.hpp"
#include "desktop/settings.hpp"

namespace desktop::record {
namespace {

using midi_input::EventKind;

// Builds an event as if it came from a file on track 0. It is used both for recorded input and for
// the pedal-down events added at time 0.
midi_input::Event event(double time, std::uint8_t kind, std::uint8_t key, std::uint8_t velocity,
                        std::uint8_t channel) {
    midi_input::Event e;
    e.time = time;
    e.source = midi_input::Source::File;
    e.track = 0;
    e.kind = kind;
    e.key = key;
    e.velocity = velocity;
    e.channel = channel;
    return e;
}

std::optional<fs::path> home_dir() {
    // An empty HOME counts as unset, and then the password database entry for the current user is
    // tried. An empty home there gives no folder.
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// One entry of the XDG user-dirs file: `XDG_MUSIC_DIR="$HOME/Music"`. The value
// is "$HOME" followed by a relative part, or an absolute path; anything else
// does not name a folder.
std::optional<fs::path> user_dir(const std::string& file, std::string_view key, const std::optional<fs::path>& home) {
    // Walks the text line by line; the first usable match returns, so a later line with the same
    // key is seen only when the earlier ones were skipped as malformed.
    std::string_view rest = file;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = base::text::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || base::text::trim(line.substr(0, eq)) != key) continue;
        std::string_view value = base::text::trim(line.substr(eq + 1));
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (value.starts_with("$HOME")) {
            std::string_view tail = value.substr(5);
            // "$HOMEMusic" is refused, since the part after $HOME must be empty or start with a
            // slash; a value using $HOME is also skipped when no home is known.
            if (!home || !(tail.empty() || tail.front() == '/')) continue;
            while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
            // Leading slashes are dropped because an absolute right side would replace home when
            // joined: "$HOME//Music" gives home/Music, and "$HOME" alone gives home itself.
            return tail.empty() ? *home : *home / fs::path(std::string(tail));
        }
        if (!value.empty() && value.front() == '/') return fs::path(std::string(value));
    }
    return std::nullopt;
}

}  // namespace

// Pedals already down when recording starts are written as pedal-down events at time 0 and
// remembered as held, so close can lift them later.
Recorder Recorder::begin(double t, const std::vector<std::uint8_t>& pedals_down) {
    Recorder r;
    r.start = t;
    for (std::uint8_t channel : pedals_down) {
        r.held_pedals.insert(channel);
        r.events.push_back(event(0.0, EventKind::Pedal, 127, 0, channel));
    }
    return r;
}

void Recorder::push(double t, std::uint8_t channel, std::uint8_t kind, std::uint8_t key, std::uint8_t velocity) {
    // Tracks which notes sound and which channels have a pedal down so that close can end them.
    // Any kind other than note on or off is taken as a pedal, down when its key byte is 64 or
    // more.
    if (kind == EventKind::NoteOn) {
        sounding.insert({channel, key});
        ++notes;
    } else if (kind == EventKind::NoteOff) {
        sounding.erase({channel, key});
    } else if (key >= 64) {
        held_pedals.insert(channel);
    } else {
        held_pedals.erase(channel);
    }
    // Times are made relative to start and clamped at 0, so an event stamped before begin lands at
    // 0.
    const double at = t - start;
    events.push_back(event(at > 0.0 ? at : 0.0, kind, key, velocity, channel));
}

void Recorder::close(double t) {
    // The sets are moved out and cleared before the loops, because push edits those same sets
    // while they would be walked.
    const auto notes_held = std::move(sounding);
    const auto pedals_held = std::move(held_pedals);
    sounding.clear();
    held_pedals.clear();
    for (const auto& [channel, key] : notes_held) push(t, channel, EventKind::NoteOff, key, 0);
    for (std::uint8_t channel : pedals_held) push(t, channel, EventKind::Pedal, 0, 0);
}

// Drops everything before the earliest note-on and shifts the rest so that this note starts at 0;
// the events need not be in time order. With no note-on there is no take.
std::optional<Take> trim(const std::vector<midi_input::Event>& events, std::uint64_t notes) {
    std::optional<double> first;
    for (const auto& e : events) {
        const double t = e.time;
        if (e.kind == EventKind::NoteOn && (!first || t < *first)) first = t;
    }
    if (!first) return std::nullopt;

    Take take;
    take.notes = notes;
    std::array<bool, 256> down{};  // pedal state per channel before the first note
    for (const auto& e : events) {
        const double t = e.time;
        if (t < *first) {
            // For each channel, the last pedal event before the first note wins, in event order: a
            // press at 1 s and a release at 2 s, with the first note at 3 s, leave the pedal up.
            if (e.kind != EventKind::NoteOn && e.kind != EventKind::NoteOff) down[e.channel] = e.key >= 64;
            continue;
        }
        midi_input::Event kept = e;
        kept.time = t - *first;
        if (kept.time > take.duration) take.duration = kept.time;
        take.events.push_back(kept);
    }
    std::vector<midi_input::Event> front;
    for (std::size_t channel = 0; channel < down.size(); ++channel)
        if (down[channel]) front.push_back(event(0.0, EventKind::Pedal, 127, 0, static_cast<std::uint8_t>(channel)));
    // Pedals still down when the first note sounds are put back at time 0, ahead of the kept
    // events and in channel order.
    take.events.insert(take.events.begin(), front.begin(), front.end());
    return take;
}

// Lists candidate folders, most preferred first: the XDG music and documents folders, then home,
// then the working directory, each with the same subfolder appended. An unreadable user-dirs file
// only leaves the XDG entries out.
std::vector<fs::path> folders() {
    const auto home = home_dir();
    std::string dirs;
    if (auto config = settings::user_config_dir())
        if (auto read = base::file::read_capped(*config / "user-dirs.dirs", base::file::text_cap)) dirs = std::move(*read);
    std::vector<fs::path> out;
    if (auto music = user_dir(dirs, "XDG_MUSIC_DIR", home)) out.push_back(*music / "Nivra");
    if (auto documents = user_dir(dirs, "XDG_DOCUMENTS_DIR", home)) out.push_back(*documents / "Nivra");
    if (home) out.push_back(*home / "Nivra");
    out.push_back(fs::path(".") / "Nivra");
    return out;
}

std::string file_stem(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // Uses local time when it can be had, otherwise UTC, and puts dots rather than colons between
    // hours, minutes and seconds.
    if (!::localtime_r(&t, &tm)) ::gmtime_r(&t, &tm);
    std::array<char, 64> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H.%M.%S", &tm);
    return "Recording " + std::string(buf.data(), n);
}

std::expected<fs::path, std::string> write_new(const fs::path& folder, const std::string& stem,
                                               const std::vector<std::uint8_t>& bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", files::shown(folder), ec.message()));

    // Tries the stem alone, then "stem (2)", and so on up to "stem (1000)".
    constexpr int kMostNames = 1000;
    for (int n = 1; n <= kMostNames; ++n) {
        const fs::path path = folder / (n == 1 ? stem + ".mid" : fmt::format("{} ({}).mid", stem, n));
        // A new file only: an earlier take, or a link planted under the name, is never written through.
        base::file::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            // An existing name moves on to the next number; at the last number, or on any other
            // error, the failure to open is reported.
            if (errno == EEXIST && n < kMostNames) continue;
            return std::unexpected(fmt::format("cannot write {}: {}", files::shown(path), std::strerror(errno)));
        }
        // A failed write, sync or close removes the partial file, so a broken take is never left
        // under the name.
        auto failed = [&](int error) {
            fd.reset();
            ::unlink(path.c_str());
            return std::unexpected(fmt::format("cannot write {}: {}", files::shown(path), std::strerror(error)));
        };
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return failed(errno);
            }
            done += static_cast<std::size_t>(w);
        }
        if (::fsync(fd.get()) != 0) return failed(errno);
        if (::close(fd.release()) != 0) return failed(errno);
        return path;
    }
    return std::unexpected(fmt::format("cannot write {}: {}", files::shown(folder / (stem + ".mid")), std::strerror(EEXIST)));
}

}  // namespace desktop::record
