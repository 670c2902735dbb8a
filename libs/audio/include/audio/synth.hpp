#pragma once
// The program's thin layer over the SoundFont synthesiser (FluidSynth): which
// settings it uses, how a cue becomes synthesiser calls, and how everything is
// silenced. One synthesiser belongs to one thread (its thread-safe API is
// off); the SoundFont file it reads is shared read-only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "audio/error.hpp"
#include "audio/score.hpp"
#include "base/file.hpp"

struct _fluid_synth_t;
struct _fluid_hashtable_t;

namespace audio::synth {

// An opened SoundFont 2 file: checked to be a regular file holding a SoundFont
// 2 before the synthesiser reads it, with the bank name and preset count read
// by our own reader. Synthesisers built from it read its samples through the
// descriptor held here.
class SoundFont {
public:
    SoundFont(const SoundFont&) = delete;
    SoundFont& operator=(const SoundFont&) = delete;

    const std::string& path() const { return path_; }
    // The INFO bank name as stored, as UTF-8 (invalid bytes replaced; not trimmed; may be empty).
    const std::string& name() const { return name_; }
    std::uint32_t presets() const { return presets_; }

private:
    friend class Synth;
    SoundFont(std::string path, base::file::Fd fd, std::uint64_t size, std::string name, std::uint32_t presets)
        : path_(std::move(path)), fd_(std::move(fd)), size_(size), name_(std::move(name)), presets_(presets) {}
    std::string path_;
    base::file::Fd fd_;
    std::uint64_t size_;
    std::string name_;
    std::uint32_t presets_;
};

using Font = std::shared_ptr<const SoundFont>;

struct Settings {
    std::uint32_t sample_rate = 48000;
    std::uint32_t block_size = 64;
    std::uint32_t polyphony = 256;
    bool effects = true;  // reverb and chorus
};

// A non-finite volume becomes 0, any other is clamped to [0, 1].
float clamp_volume(float volume);

class Synth {
public:
    // Opens without blocking and refuses anything but a regular file holding a
    // SoundFont 2: Error::Load with the path and the reason. Reads only the
    // headers it checks; the presets and samples are read by `build`.
    static std::expected<Font, Error> load(const std::string& path);
    // Reads the SoundFont's presets and samples into a new synthesiser:
    // Error::Load with the path and the synthesiser's reason when it cannot
    // (its own lines about it go to the debug level); Error::Synth when a
    // setting is out of range or the synthesiser refuses. The master volume
    // starts at 1.0.
    static std::expected<Synth, Error> build(Font font, const Settings& settings);

    Synth(Synth&& other) noexcept;
    Synth& operator=(Synth&& other) noexcept;
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;
    ~Synth();

    // Sustain off on every channel, then every sounding voice released (its
    // normal release, not a cut).
    void all_off();
    void apply(CueAction action);
    void set_volume(float gain);
    // Renders n frames into the two channels.
    void render(float* left, float* right, std::size_t n);

    const Font& font() const { return font_; }
    // Voices sounding now (for figures such as a bounce's peak polyphony).
    int active_voices() const;

private:
    Synth(Font font, struct _fluid_hashtable_t* settings, struct _fluid_synth_t* synth)
        : font_(std::move(font)), settings_(settings), synth_(synth) {}
    void release();
    Font font_;
    struct _fluid_hashtable_t* settings_ = nullptr;
    struct _fluid_synth_t* synth_ = nullptr;
};

// Marks the calling thread as realtime: the synthesiser's log messages raised
// on it are dropped instead of written (writing could block the audio).
void mark_realtime_thread();

}  // namespace audio::synth
