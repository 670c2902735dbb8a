#pragma once
// The sound preview: the open file and the notes played with the mouse made
// audible through a SoundFont while the window runs.
//
// Threads: the main thread owns the `Preview` handle and calls all of its
// operations. `open` starts a thread named "soundfont previ(ew)" that loads the
// SoundFont, opens the default audio output and then only waits for its stop
// request. From then on the output library's own thread calls our callback for
// every buffer; the callback owns the player and learns about the world only
// through `Command`s, which it takes from a single-producer single-consumer
// ring without blocking. It never locks or frees memory: scores it is done with
// go back through a second ring and are released on the main thread.
//
// Commands that do not fit the ring wait, in order, in a queue of the handle
// and are flushed before every send and by `flush` (once per frame-loop pass),
// so none is ever dropped while the preview runs. Once its thread has ended,
// commands are simply discarded.
//
// Destruction: dropping a `Preview` stops and joins its thread, which may have
// to finish loading a SoundFont first; `retire` hands the thread over instead,
// for an owner that joins it once it has ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "audio/score.hpp"
#include "base/thread.hpp"
#include "midi_input/clock.hpp"

namespace timeline {
class Timeline;
}

namespace audio {

struct Command {
    struct Clock {
        midi_input::clock::FileClock clock;
    };
    struct Volume {
        float volume = 0.0f;  // as sent; the callback makes it finite and clamps it
    };
    struct Score {
        score::Shared score;
    };
    struct Note {
        CueAction action;
    };
    std::variant<Clock, Volume, Score, Note> value;
};

struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
};
struct Ready {
    std::string name;  // the SoundFont's bank name, trimmed
    std::uint32_t presets = 0;
    double load_seconds = 0.0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
    std::string message;  // an audio::Error's text
    bool unloadable = false;  // the SoundFont itself could not be loaded (Error::Kind::Load)
    friend bool operator==(const Failed&, const Failed&) = default;
};
using Status = std::variant<Loading, Ready, Failed>;

// Written only by the audio callback; the shell swaps the first three with 0
// when it reports them and reads the other two.
struct Stats {
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> max_render_ns{0};
    std::atomic<std::uint64_t> lead_ns{0};
    std::atomic<std::uint64_t> last_frames{0};
};

namespace detail {
struct Shared;
}

// The audio output library is process-wide: `init_output` runs once in main
// before any thread starts, `quit_output` after every preview thread has been
// joined. Without an output device the preview reports "no audio output device".
// False (with the library's text in `error`) when no audio driver could start.
bool init_output(std::string& error);
void quit_output();
// Empties SDL's event queue, once per frame-loop pass on the main thread (a
// lost device is logged when it happens; the queue only must not grow).
void drain_output_events();

// The output device the previews of one program take turns on: a preview
// opens its stream only once the one it replaces has closed its own (many
// devices, SDL's stand-ins among them, cannot be opened twice).
class Output {
public:
    Output() : turn_(std::make_shared<std::timed_mutex>()) {}

private:
    friend class Preview;
    std::shared_ptr<std::timed_mutex> turn_;
};

class Preview {
public:
    // Builds the score of `timeline`, sets the status to Loading and starts
    // the preview thread. Returns at once; a failure to start the thread shows
    // as Failed.
    static Preview open(std::string soundfont, const timeline::Timeline& timeline, float volume,
                        const Output& output = Output{});

    Preview(Preview&&) noexcept;
    Preview& operator=(Preview&&) noexcept;
    ~Preview();

    const std::string& soundfont() const { return soundfont_; }

    void set_volume(float volume);
    // Applied at once by the callback; sounds from its next buffer.
    void play(CueAction action);
    void set_clock(const midi_input::clock::FileClock& clock);
    void set_score(const timeline::Timeline& timeline);
    void set_score(score::Shared score);
    // A copy of the status.
    Status status() const;
    Stats& stats();
    // Sends what waits in the queue and releases the scores the callback is done with.
    void flush();
    // Asks the thread to stop and hands it over (see above); the handle is then empty.
    base::thread::Thread retire() &&;

private:
    Preview(std::string soundfont, std::shared_ptr<detail::Shared> shared);
    void send(Command command);

    std::string soundfont_;
    std::shared_ptr<detail::Shared> shared_;
    std::deque<Command> waiting_;
    base::thread::Thread thread_;
};

}  // namespace audio
