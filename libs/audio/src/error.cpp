/*
 * Builds the user-facing sentence for an audio error, choosing the wording by its kind and filling
 * in the path, detail text or seconds it carries.
 */
#include "audio/error.hpp"

#include <fmt/format.h>

#include "base/file.hpp"

namespace audio {

std::string Error::message() const {
    switch (kind_) {
    case Kind::Load: return fmt::format("cannot load SoundFont {}: {}", base::file::shown(path_), message_);
    case Kind::NoDevice: return "no audio output device";
    case Kind::Output: return fmt::format("audio output: {}", message_);
    case Kind::Synth: return fmt::format("synth: {}", message_);
    case Kind::TooLong:
        return fmt::format("the sound would be {:.0f} s long; a WAV holds at most 11184 s", seconds_);
    case Kind::Memory: return fmt::format("not enough memory for {:.0f} s of sound", seconds_);
    }
    // Reached only for a kind outside the listed cases, which yields an empty message.
    return {};
}

}  // namespace audio
