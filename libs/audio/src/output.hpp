#pragma once
// The audio output stream over SDL2's audio subsystem: the default device as
// one float32 stream with a callback. SDL has no stream-error callback; the
// one error it reports, the device going away, reaches a stream as an SDL
// event, which the stream logs as "audio: stream error: {}" (target
// "audio::output") on the thread that raised it. The stream keeps running.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "audio/error.hpp"

namespace audio::output {

// What the device granted.
struct Format {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t frames = 0;  // per callback
};

// Fills `samples` interleaved floats; runs on SDL's audio thread.
using Fill = void (*)(void* user, float* buffer, std::size_t samples);

class Stream {
public:
    // Opens the default device at 48000 Hz, float32, 2 channels, 1024 frames,
    // allowing only a change of rate (and reopening at 48000 with no change
    // allowed when the device offers a rate outside 16000..96000). The stream
    // starts paused: `fill` is not called before `start`.
    static std::expected<Stream, Error> open(Fill fill, void* user);

    Stream(Stream&& other) noexcept
        : device_(std::exchange(other.device_, 0)), format_(other.format_), target_(std::move(other.target_)) {}
    Stream& operator=(Stream&&) = delete;
    Stream(const Stream&) = delete;
    ~Stream();  // closes the device; returns once no callback runs

    const Format& format() const { return format_; }
    void start();
    // "audio: output {} through {}, {} Hz, {} ch, {} buffer" filled in.
    std::string describe() const;

    struct Target {
        Fill fill;
        void* user;
        std::uint32_t device = 0;  // SDL's id of the open device, for its removal event
    };

private:
    Stream(std::uint32_t device, Format format, std::unique_ptr<Target> target)
        : device_(device), format_(format), target_(std::move(target)) {}
    std::uint32_t device_;
    Format format_;
    std::unique_ptr<Target> target_;  // SDL's userdata: its address must not move
};

}  // namespace audio::output
