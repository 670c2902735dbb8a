#pragma once
// The export form the panel edits, and the request an export starts from.

#include <filesystem>
#include <optional>
#include <string>

#include "export/size.hpp"

namespace desktop::export_ {

struct Request {
    std::filesystem::path output;
    std::optional<std::filesystem::path> audio;
    double offset = 0.0;  // time in the audio file that is MIDI time zero
    ::export_::Size size;
};

struct Form {
    std::string video;
    std::string audio;
    double offset = 0.0;
    ::export_::Size size;

    // None when the video text is empty after trimming.
    std::optional<Request> request() const;
};

}  // namespace desktop::export_
