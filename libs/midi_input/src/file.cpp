#include <algorithm>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec.hpp"
#include "midi_input/file.hpp"
#include "midi_input/memory.hpp"

namespace midi_input::file {

namespace {

using codec::Message;
using codec::TrackEvent;

std::uint32_t saturating_add(std::uint32_t tick, std::uint32_t delta) {
    const std::uint32_t sum = tick + delta;
    return sum < tick ? 0xFFFFFFFFu : sum;
}

// The kept form of a channel event, if it is one the visualiser uses.
bool keep(const codec::ChannelMessage& m, RawEvent& out) {
    switch (m.message) {
        case Message::NoteOn:
            out.kind = m.b > 0 ? EventKind::NoteOn : EventKind::NoteOff;
            out.key = m.a;
            out.velocity = m.b;
            break;
        case Message::NoteOff:
            out.kind = EventKind::NoteOff;
            out.key = m.a;
            out.velocity = 0;  // the release velocity is not kept
            break;
        case Message::Controller:
            if (m.a != 64) return false;
            out.kind = EventKind::Pedal;
            out.key = m.b;
            out.velocity = 0;
            break;
        default:
            return false;
    }
    out.channel = m.channel;
    return true;
}

// Frames per second by the header's frame-rate byte. Drop-frame timecode is
// 30 / 1.001 computed in single precision, as players of these files do.
double timecode_fps(std::int8_t code) {
    switch (code) {
        case -24: return 24.0;
        case -25: return 25.0;
        case -29: return static_cast<double>(30.0f / 1.001f);
        default: return 30.0;
    }
}

// The next event of a chunk: a well-formed channel message through the
// reader's inline fast path, anything else through the full decoder.
std::expected<bool, std::string> next_event(codec::TrackReader& reader, detail::Decode decode, TrackEvent& ev) {
    if (decode == detail::Decode::Fast && reader.next_channel(ev.delta, ev.channel)) {
        ev.type = TrackEvent::Type::Channel;
        return true;
    }
    return reader.next(ev);
}

using Tempos = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Signatures = std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>>;

// Collects a tempo or time-signature meta event at `tick`.
void collect(const TrackEvent& ev, std::uint32_t tick, Tempos& tempos, Signatures& signatures) {
    if (ev.meta == 0x51) {
        tempos.emplace_back(tick, ev.tempo);
    } else if (ev.meta == 0x58) {
        const std::uint8_t exponent = std::min<std::uint8_t>(ev.denominator_exponent, 7);
        signatures.emplace_back(tick, ev.numerator, static_cast<std::uint8_t>(1u << exponent));
    }
}

// Decodes every chunk in file order and stops at the first malformed one, so
// the error reported is the one the reader's order of checks puts first.
// Counts the kept events on the way.
std::expected<std::size_t, Error> validate(const codec::Smf& smf, detail::Decode decode) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < smf.tracks.size(); ++i) {
        codec::TrackReader reader(smf.tracks[i]);
        TrackEvent ev;
        RawEvent scratch;
        for (;;) {
            auto more = next_event(reader, decode, ev);
            if (!more) return std::unexpected(Error::Parse("track " + std::to_string(i) + ": " + more.error()));
            if (!*more) break;
            if (ev.type == TrackEvent::Type::Channel) kept += keep(ev.channel, scratch);
        }
    }
    return kept;
}

// One chunk's position in the merge: its running tick, its next kept event,
// and the tempo and time-signature changes it has passed, in its own order.
struct Cursor {
    codec::TrackReader reader;
    detail::Decode decode;
    std::uint32_t tick = 0;
    RawEvent current;
    Tempos tempos;
    Signatures signatures;

    enum class Step { Kept, End, Malformed };

    // Moves to the next kept event. At the end the tick is the chunk's end tick.
    Step advance() {
        if (decode == detail::Decode::Fast) {
            std::uint32_t delta;
            codec::ChannelMessage m;
            while (reader.next_channel(delta, m)) {
                tick = saturating_add(tick, delta);
                if (keep(m, current)) {
                    current.tick = tick;
                    return Step::Kept;
                }
            }
        }
        TrackEvent ev;
        for (;;) {
            auto more = next_event(reader, decode, ev);
            if (!more) return Step::Malformed;
            if (!*more) return Step::End;
            tick = saturating_add(tick, ev.delta);
            if (ev.type == TrackEvent::Type::Channel) {
                if (keep(ev.channel, current)) {
                    current.tick = tick;
                    return Step::Kept;
                }
            } else if (ev.type == TrackEvent::Type::Meta) {
                collect(ev, tick, tempos, signatures);
            }
        }
    }
};

}  // namespace

std::expected<MidiFile, Error> parse(std::span<const std::uint8_t> bytes) {
    return detail::parse(bytes, detail::Decode::Fast);
}

std::expected<MidiFile, Error> detail::parse(std::span<const std::uint8_t> bytes, Decode decode) {
    auto smf = codec::read_chunks(bytes);
    if (!smf) return std::unexpected(Error::Parse(std::move(smf.error())));
    // A malformed chunk is reported before the format, and the format before
    // a file without chunks.
    if (smf->header.format == 2) {
        const auto valid = validate(*smf, decode);
        return std::unexpected(valid ? Error::Format(2) : valid.error());
    }
    if (smf->tracks.empty()) return std::unexpected(Error::NoTracks());

    MidiFile out;
    // Every kept event takes at least three bytes of a chunk (a delta and two
    // data bytes), which bounds their number by the bytes actually present.
    // Should that much not be available, count them exactly first.
    std::size_t track_bytes = 0;
    for (const auto& track : smf->tracks) track_bytes += track.size();
    try {
        out.events.reserve(track_bytes / 3);
    } catch (const std::bad_alloc&) {
        const auto kept = validate(*smf, decode);
        if (!kept) return std::unexpected(kept.error());
        out.events.reserve(*kept);
    }
    memory::prefer_huge_pages(out.events);

    // One decoding pass: every chunk is in tick order, so a stable sort of all
    // kept events by tick is a merge of the chunks in which ties go to the
    // lower chunk index. Each event keeps its tick in `time` until the tempo
    // map, which needs every chunk's tempo changes, is complete.
    // The merge meets a malformed chunk in tick order; the one to report is
    // the first in file order.
    auto first_malformed = [&] {
        auto valid = validate(*smf, decode);
        return std::unexpected(valid ? Error::Parse("malformed track") : std::move(valid.error()));
    };
    std::vector<Cursor> cursors;
    cursors.reserve(smf->tracks.size());
    for (std::size_t i = 0; i < smf->tracks.size(); ++i) {
        cursors.push_back(Cursor{codec::TrackReader(smf->tracks[i]), decode, 0, {}, {}, {}});
        cursors.back().current.track = static_cast<std::uint16_t>(i);
    }
    // Min-heap of the cursors' next events by (tick, chunk order). The keys
    // live in the heap itself, so a step touches only this small array.
    struct Slot {
        std::uint32_t tick;
        std::size_t cursor;  // cursors are in chunk order
    };
    auto before = [](const Slot& a, const Slot& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.cursor < b.cursor;
    };
    std::vector<Slot> heap;
    heap.reserve(cursors.size());
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        const Cursor::Step step = cursors[i].advance();
        if (step == Cursor::Step::Malformed) return first_malformed();
        if (step == Cursor::Step::Kept) heap.push_back(Slot{cursors[i].current.tick, i});
    }
    std::sort(heap.begin(), heap.end(), before);  // a sorted array is a valid heap
    auto sift_down = [&] {
        const std::size_t n = heap.size();
        const Slot x = heap[0];
        std::size_t i = 0;
        for (;;) {
            std::size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && before(heap[c + 1], heap[c])) ++c;
            if (!before(heap[c], x)) break;
            heap[i] = heap[c];
            i = c;
        }
        heap[i] = x;
    };
    while (!heap.empty()) {
        Cursor& c = cursors[heap[0].cursor];
        const RawEvent& r = c.current;
        out.events.push_back(Event{static_cast<double>(r.tick), Source::File, r.track, r.kind, r.key, r.velocity, r.channel});
        const Cursor::Step step = c.advance();
        if (step == Cursor::Step::Malformed) return first_malformed();
        if (step == Cursor::Step::Kept) {
            heap[0].tick = c.current.tick;
        } else {
            heap[0] = heap.back();
            heap.pop_back();
            if (heap.empty()) break;
        }
        sift_down();
    }

    // Tempo and signature changes in chunk order, as a walk of the chunks one
    // after another would list them; the file ends with its longest chunk.
    Tempos tempos;
    Signatures signatures;
    std::uint32_t end_tick = 0;
    for (Cursor& c : cursors) {
        tempos.insert(tempos.end(), c.tempos.begin(), c.tempos.end());
        signatures.insert(signatures.end(), c.signatures.begin(), c.signatures.end());
        end_tick = std::max(end_tick, c.tick);
    }
    const codec::Timing& timing = smf->header.timing;
    if (timing.timecode) {
        out.tempo = tempo::TempoMap::fixed(timecode_fps(timing.fps) *
                                           static_cast<double>(std::max<std::uint8_t>(timing.subframes, 1)));
    } else {
        out.tempo = tempo::TempoMap::metrical(std::max<std::uint16_t>(timing.ticks_per_quarter, 1), std::move(tempos));
    }
    out.signatures = tempo::TimeSignatures::create(out.tempo, std::move(signatures));

    // Ticks to seconds. Ticks only grow along the list, so the tempo segment
    // is found by walking forward.
    if (const tempo::TempoMap::Fixed* fixed = out.tempo.as_fixed()) {
        for (Event& e : out.events) e.time = e.time / fixed->ticks_per_second;
    } else {
        const auto& segments = out.tempo.as_metrical()->segments;
        std::size_t segment = 0;
        for (Event& e : out.events) {
            const auto tick = static_cast<std::uint32_t>(e.time);
            while (segment + 1 < segments.size() && segments[segment + 1].tick <= tick) ++segment;
            e.time = out.tempo.seconds_in_segment(segment, tick);
        }
    }

    out.duration = out.tempo.seconds_at_tick(end_tick);
    out.tracks = smf->tracks.size();
    out.format = static_cast<std::uint8_t>(smf->header.format);
    return out;
}

}  // namespace midi_input::file
