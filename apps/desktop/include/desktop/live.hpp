#pragma once
// Live input as the shell holds it: the MIDI back end with its auto-connector,
// the live timeline that rising notes are drawn from, the receive-to-present
// timings, the take being recorded and the loopback latency probe.
//
// Threads: everything here belongs to the main thread except the probe's
// body, which runs on a thread of its own (owned by `Pinger`, joined when the
// `Pinger` goes) and talks to the main thread only through `ProbeChannel`.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "desktop/event_loop.hpp"
#include "desktop/keys.hpp"
#include "desktop/record.hpp"
#include "midi_input/clock.hpp"
#include "midi_input/live.hpp"
#include "midi_input/midir_source.hpp"
#include "midi_input/ports.hpp"
#include "render/hud.hpp"
#include "timeline/timeline.hpp"

namespace desktop::live {

// The source id of notes played with the mouse on the drawn keyboard.
inline constexpr std::uint16_t kMouse = 0xFFFF;
// Latency offset limits and the arrow keys' step, in seconds.
inline constexpr double kMaxOffset = 0.05;
inline constexpr double kOffsetStep = 0.005;

// The latency offset in seconds for a `latency_ms` setting: a value that is not
// finite counts as 0, the result stays within +-50 ms.
double offset_from_ms(double latency_ms);
// The new offset after an arrow key (Down earlier, Up later), or none for any other key.
std::optional<double> latency_step(keys::Key key, double offset);

// Probes sent by the probe thread: (pitch, instant of the note-on).
struct Probe {
    std::uint8_t pitch = 0;
    Instant sent{};
};

// An unbounded channel from the probe thread to the frame loop.
class ProbeChannel {
public:
    void send(Probe p) {
        std::lock_guard lock(mutex_);
        queue_.push_back(p);
    }
    // Everything waiting, oldest first; never blocks for long.
    std::vector<Probe> take() {
        std::lock_guard lock(mutex_);
        std::vector<Probe> out(queue_.begin(), queue_.end());
        queue_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::deque<Probe> queue_;
};

struct Pinger {
    std::shared_ptr<ProbeChannel> receiver;
    std::deque<Probe> pending;           // sent and not yet seen coming back, oldest first
    render::hud::FrameTimes samples{300};  // loopback times, send to receive, in ms
    // Declared last so it is stopped and joined before the rest goes.
    base::thread::Thread thread;

    // The probe thread's body: a note-on every 237 ms (held 120 ms), pitches
    // 21 to 108 and round again, each note-on reported on the channel. Ends on
    // a send error, when the receiving end is gone, or when asked to stop.
    static void start(midi_input::midir_source::Loopback loopback, std::weak_ptr<ProbeChannel> sender,
                      const base::thread::Stop& stop);
    // The pitch after `pitch` in the probe's cycle.
    static std::uint8_t next_pitch(std::uint8_t pitch);

    // Takes the probes the thread reported since the last call: a newer probe
    // of a pitch replaces an unanswered older one.
    void collect();
    // A note-on of `key` arrived at `at`: answers the oldest pending probe of
    // that pitch with a sample. A key with no pending probe records nothing.
    void answer(std::uint8_t key, Instant at);
};

struct Live {
    std::vector<midi_input::live::Received> events;  // mouse notes queued for the next pass
    std::unique_ptr<midi_input::live::MidiSource> source;
    midi_input::live::AutoConnect auto_;
    timeline::Timeline timeline;
    std::vector<midi_input::live::Received> drained;  // reused by every pass
    // Arrival instants of note-ons not yet shown on a presented frame; the
    // newest 300 at most, so a window that presents nothing does not grow it.
    std::deque<Instant> note_ons;
    render::hud::FrameTimes present_latency{300};
    std::optional<Pinger> pinger;
    std::vector<std::string> connected_names;
    std::optional<record::Recorder> recorder;
    Instant next_refresh{};
    Instant last_report{};
    midi_input::clock::LiveClock clock;
    std::uint32_t received = 0;
    // Takes that no folder would take, written at the next Stop or at exit.
    std::vector<record::Take> unsaved;

    static constexpr std::size_t kMostNoteOns = 300;

    // One message into the take (when recording) and the live timeline.
    void take_in(const midi_input::live::Received& r);
    // Releases at `now` what a lost device still holds (notes and pedals).
    void release_source(std::uint16_t source, Instant now);
};

}  // namespace desktop::live
