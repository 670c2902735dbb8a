#include <algorithm>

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

// One track's position in the merge: the next kept event of the chunk.
struct Cursor {
    codec::TrackReader reader;
    detail::Decode decode;
    std::uint32_t tick = 0;
    std::size_t chunk = 0;
    RawEvent current;

    // Moves to the next kept event; false at the end of the chunk.
    bool advance() {
        TrackEvent ev;
        for (;;) {
            auto more = next_event(reader, decode, ev);
            // The chunk was fully decoded once already, so it cannot fail here.
            if (!more || !*more) return false;
            tick = saturating_add(tick, ev.delta);
            if (ev.type == TrackEvent::Type::Channel && keep(ev.channel, current)) {
                current.tick = tick;
                return true;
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

    // First pass: decode every chunk once, which finds any malformed chunk
    // before anything else is reported, and collects the tempo and signature
    // changes, the end ticks and the number of kept events.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tempos;
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> signatures;
    std::uint32_t end_tick = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < smf->tracks.size(); ++i) {
        codec::TrackReader reader(smf->tracks[i]);
        std::uint32_t tick = 0;
        TrackEvent ev;
        RawEvent scratch;
        for (;;) {
            auto more = next_event(reader, decode, ev);
            if (!more) return std::unexpected(Error::Parse("track " + std::to_string(i) + ": " + more.error()));
            if (!*more) break;
            tick = saturating_add(tick, ev.delta);
            if (ev.type == TrackEvent::Type::Channel) {
                kept += keep(ev.channel, scratch);
            } else if (ev.type == TrackEvent::Type::Meta) {
                if (ev.meta == 0x51) {
                    tempos.emplace_back(tick, ev.tempo);
                } else if (ev.meta == 0x58) {
                    const std::uint8_t exponent = std::min<std::uint8_t>(ev.denominator_exponent, 7);
                    signatures.emplace_back(tick, ev.numerator, static_cast<std::uint8_t>(1u << exponent));
                }
            }
        }
        end_tick = std::max(end_tick, tick);
    }
    if (smf->header.format == 2) return std::unexpected(Error::Format(2));
    if (smf->tracks.empty()) return std::unexpected(Error::NoTracks());

    MidiFile out;
    const codec::Timing& timing = smf->header.timing;
    if (timing.timecode) {
        out.tempo = tempo::TempoMap::fixed(timecode_fps(timing.fps) *
                                           static_cast<double>(std::max<std::uint8_t>(timing.subframes, 1)));
    } else {
        out.tempo = tempo::TempoMap::metrical(std::max<std::uint16_t>(timing.ticks_per_quarter, 1), std::move(tempos));
    }
    out.signatures = tempo::TimeSignatures::create(out.tempo, std::move(signatures));

    // Second pass: every chunk is already in tick order, so a stable sort of
    // all kept events by tick is a merge of the chunks in which ties go to
    // the lower chunk index. Merging straight into the output avoids holding
    // a second copy of every event.
    std::vector<Cursor> cursors;
    for (std::size_t i = 0; i < smf->tracks.size(); ++i) {
        Cursor c{codec::TrackReader(smf->tracks[i]), decode, 0, i, {}};
        c.current.track = static_cast<std::uint16_t>(i);
        if (c.advance()) cursors.push_back(std::move(c));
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
    for (std::size_t i = 0; i < cursors.size(); ++i) heap.push_back(Slot{cursors[i].current.tick, i});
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

    out.events.reserve(kept);
    memory::prefer_huge_pages(out.events);
    const tempo::TempoMap::Fixed* fixed = out.tempo.as_fixed();
    const tempo::TempoMap::Metrical* metrical = out.tempo.as_metrical();
    std::size_t segment = 0;  // ticks only grow, so the tempo segment is found by walking forward
    auto seconds = [&](std::uint32_t tick) {
        if (fixed) return static_cast<double>(tick) / fixed->ticks_per_second;
        while (segment + 1 < metrical->segments.size() && metrical->segments[segment + 1].tick <= tick) ++segment;
        return out.tempo.seconds_in_segment(segment, tick);
    };
    auto emit = [&](const RawEvent& r) {
        out.events.push_back(Event{seconds(r.tick), Source::File, r.track, r.kind, r.key, r.velocity, r.channel});
    };
    while (!heap.empty()) {
        Cursor& c = cursors[heap[0].cursor];
        emit(c.current);
        if (c.advance()) {
            heap[0].tick = c.current.tick;
        } else {
            heap[0] = heap.back();
            heap.pop_back();
            if (heap.empty()) break;
        }
        sift_down();
    }

    out.duration = out.tempo.seconds_at_tick(end_tick);
    out.tracks = smf->tracks.size();
    out.format = static_cast<std::uint8_t>(smf->header.format);
    return out;
}

}  // namespace midi_input::file
