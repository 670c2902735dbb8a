#pragma once
// The command line of the program.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "export/size.hpp"

namespace desktop {

struct Args {
    std::optional<std::filesystem::path> midi;
    std::optional<std::filesystem::path> export_;
    std::optional<std::filesystem::path> audio;
    std::optional<std::filesystem::path> theme;
    std::optional<std::filesystem::path> soundfont;
    ::export_::Size size = ::export_::Size::Hd1080;
    double audio_offset = 0.0;  // always finite

    // Parses the arguments after the program name (raw bytes). The error is the
    // message without the usage text.
    static std::expected<Args, std::string> parse(const std::vector<std::string>& argv);
};

// The one-line usage text appended to every command-line error.
const std::string& usage();

}  // namespace desktop
