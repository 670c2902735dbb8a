/*
 * Turns the command line's words into an Args, or into one message about the first thing wrong
 * with them. usage() builds its text once and keeps it. Args::parse walks the words left to right:
 * each known option takes the word after it as its value, and at most one other word is taken as
 * the MIDI file.
 */
#include "desktop/args.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/number.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace desktop {

const std::string& usage() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::string text = fmt::format(
        "Usage: desktop [FILE.mid] [{} OUT.mp4 [{} 1080p|4k] [{} FILE.wav|mp3 [{} SECONDS]]] [{} PRESET.toml|ID] [{} "
        "FONT.sf2]",
        "--export", "--size", "--audio", "--audio-offset", "--theme", "--soundfont");
    return text;
}

std::expected<Args, std::string> Args::parse(const std::vector<std::string>& argv) {
    Args args;
    struct Option {
        const char* name;
        const char* missing;
    };
    // Each entry pairs an option with the message used when the option ends the list; {} becomes
    // the option's name, so a trailing --size gives "--size needs 1080p or 4k".
    static constexpr Option options[] = {
        {"--export", "{} needs an output path"}, {"--size", "{} needs 1080p or 4k"},
        {"--audio", "{} needs an audio file"},   {"--audio-offset", "{} needs seconds"},
        {"--theme", "{} needs a preset file"},   {"--soundfont", "{} needs an .sf2 file"},
    };
    bool have_file = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const Option* option = nullptr;
        for (const auto& o : options)
            if (arg == o.name) option = &o;
        if (option) {
            if (i + 1 >= argv.size()) return std::unexpected(fmt::format(fmt::runtime(option->missing), option->name));
            // The pre-increment consumes the value, so the loop's own ++i steps past it; a value
            // that starts with -- is taken as a value, not as an option.
            const std::string& value = argv[++i];
            const std::string name = option->name;
            // A repeated option overwrites the earlier value, so the last one wins.
            if (name == "--size") {
                auto size = export_::Size::parse(base::utf8::lossy(value));
                if (!size) return std::unexpected(fmt::format("{} {}: expected 1080p or 4k", name, base::text::escaped(value)));
                args.size = *size;
            } else if (name == "--audio-offset") {
                std::optional<double> seconds;
                // Invalid UTF-8 leaves seconds empty and fails like a non-number; isfinite also
                // refuses any infinite or NaN result.
                if (base::utf8::valid(value)) seconds = base::number::parse_f64(value);
                if (!seconds || !std::isfinite(*seconds))
                    return std::unexpected(fmt::format("{} {}: not a number of seconds", name, base::text::escaped(value)));
                args.audio_offset = *seconds;
            } else if (name == "--export") {
                args.export_ = std::filesystem::path(value);
            } else if (name == "--audio") {
                args.audio = std::filesystem::path(value);
            } else if (name == "--theme") {
                args.theme = std::filesystem::path(value);
            } else {
                args.soundfont = std::filesystem::path(value);
            }
            continue;
        }
        // Any other word starting with -- is refused, so a misspelt option is never taken as the
        // file; a lone "-" still counts as the file.
        if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-')
            return std::unexpected(fmt::format("unknown option {}", base::text::escaped(arg)));
        // A second positional word is an error rather than replacing the first.
        if (have_file) return std::unexpected(fmt::format("unexpected argument {}", base::text::escaped(arg)));
        have_file = true;
        args.midi = std::filesystem::path(arg);
    }
    return args;
}

}  // namespace desktop
