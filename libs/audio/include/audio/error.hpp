#pragma once
// The one error type of the sound library. Its text is what the log, the
// Audio card and the export's outcome show.

#include <string>

namespace audio {

class Error {
public:
    enum class Kind {
        Load,      // "cannot load SoundFont {path}: {message}", the path escaped for the log
        NoDevice,  // "no audio output device"
        Output,    // "audio output: {message}"
        Synth,     // "synth: {message}"
        TooLong,   // an offline take longer than a WAV file can hold
        Memory,    // the take's sample arrays could not be allocated
    };

    static Error Load(std::string path, std::string message) {
        return Error{Kind::Load, std::move(path), std::move(message), 0.0};
    }
    static Error NoDevice() { return Error{Kind::NoDevice, {}, {}, 0.0}; }
    static Error Output(std::string message) { return Error{Kind::Output, {}, std::move(message), 0.0}; }
    static Error Synth(std::string message) { return Error{Kind::Synth, {}, std::move(message), 0.0}; }
    static Error TooLong(double seconds) { return Error{Kind::TooLong, {}, {}, seconds}; }
    static Error Memory(double seconds) { return Error{Kind::Memory, {}, {}, seconds}; }

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    const std::string& detail() const { return message_; }

    std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind k, std::string p, std::string m, double s)
        : kind_(k), path_(std::move(p)), message_(std::move(m)), seconds_(s) {}
    Kind kind_;
    std::string path_;
    std::string message_;
    double seconds_;
};

}  // namespace audio
