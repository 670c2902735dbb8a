#pragma once
// Shared by the sound tests: the generated sine SoundFont on disk, and small
// measurements of rendered samples.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/synth.hpp"
#include "filetest/temp_dir.hpp"
#include "soundtest/sine_font.hpp"

namespace audio_test {

namespace fs = std::filesystem;

using filetest::TempDir;

inline fs::path write_font(const TempDir& dir, const soundtest::SineFont& f = {}, const char* name = "sine.sf2") {
    const fs::path p = dir.path() / name;
    soundtest::write_file(p, soundtest::sine_font(f));
    return p;
}

// What the synthesiser's reader says about a font whose sample headers have
// another id than "shdr".
inline const std::string kBrokenPastPresets = "Expected PDTA sub-chunk 'shdr' found invalid id instead";

inline audio::synth::Font load_font(const fs::path& p) {
    auto font = audio::synth::Synth::load(p.string());
    if (!font) ADD_FAILURE() << font.error().message();
    return font ? *font : nullptr;
}

// A number of seconds as a steady-clock span, for instants handed to the player.
inline std::chrono::steady_clock::duration secs(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Index of the first sample whose magnitude exceeds `threshold`, or size().
inline std::size_t onset(const std::vector<float>& s, float threshold = 1e-4f, std::size_t from = 0) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (std::fabs(s[i]) > threshold) return i;
    return s.size();
}

// Frequency from the rising zero crossings in [from, to).
inline double frequency(const std::vector<float>& s, std::size_t from, std::size_t to, double rate) {
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    if (count < 2) return 0.0;
    return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

inline float peak(const std::vector<float>& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float p = 0.0f;
    for (std::size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
}

}  // namespace audio_test
