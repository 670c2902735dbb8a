// Feeds arbitrary bytes to the MIDI file reader. Besides crashes, hangs and
// huge allocations it checks what an accepted file promises: events in time
// order, a timeline that can be built and queried, and the writer's output of
// those events reading back to as many events.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "midi_input/file.hpp"
#include "midi_input/smf.hpp"
#include "timeline/timeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = midi_input::file::parse(std::span<const std::uint8_t>(data, size));
    if (!file) {
        if (file.error().message().empty()) std::abort();
        return 0;
    }
    for (std::size_t i = 1; i < file->events.size(); ++i)
        if (file->events[i].time < file->events[i - 1].time) std::abort();
    if (!(file->duration >= 0.0)) std::abort();
    (void)file->bar_beat_at(file->duration / 2);
    (void)file->tempo.bpm_at_seconds(file->duration);

    const auto tl = timeline::Timeline::from_file(*file);
    if (!tl.open_notes().empty()) std::abort();
    std::size_t seen = 0;
    for (const auto& n : tl.overlapping(0.0, tl.end() + 1.0)) seen += n.end >= n.start;
    for (const auto& n : tl.sounding_at(tl.end() / 2)) seen += n.end >= n.start;
    (void)seen;
    (void)tl.pedal_down_at(tl.end() / 3);

    const auto again = midi_input::file::parse(midi_input::smf::write_smf(file->events));
    if (!again || again->events.size() != file->events.size()) std::abort();
    return 0;
}
