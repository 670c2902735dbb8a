#pragma once
// Random valid Standard MIDI Files together with what the reader must make of
// them, worked out the plain way: every chunk walked on its own, the kept
// events stable-sorted by tick, then each tick turned into seconds.

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "midi_input/file.hpp"

namespace test_bytes {

struct RandomSmf {
    std::vector<std::uint8_t> bytes;
    midi_input::file::MidiFile want;
};

namespace detail {

inline void put_vlq(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t buf[4];
    int n = 0;
    do {
        buf[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v && n < 4);
    while (n-- > 0) out.push_back(static_cast<std::uint8_t>(buf[n] | (n ? 0x80 : 0)));
}

}  // namespace detail

// A file of format 0 or 1 with up to six chunks (some empty, an unknown chunk
// now and then), metrical or timecode division, and tracks that share
// channels and keys. Events: note-ons (some of velocity 0), note-offs with
// release velocities, sustain and other controllers, one- and two-byte
// messages, system-exclusive packets, text, tempo and time-signature metas,
// running status that carries across metas and packets, deltas up to 28 bits
// (so that some chunks saturate their tick), and an end of track that is
// sometimes missing or followed by stray bytes.
inline RandomSmf random_smf(std::mt19937& rng) {
    using midi_input::Event;
    using midi_input::EventKind;
    using midi_input::Source;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto byte = [&](int lo, int hi) { return static_cast<std::uint8_t>(pick(lo, hi)); };

    const bool timecode = pick(0, 4) == 0;
    const std::uint16_t format = static_cast<std::uint16_t>(pick(0, 1));
    const int chunks = format == 0 ? 1 : pick(1, 6);
    std::uint16_t division;
    if (timecode) {
        static constexpr std::int8_t kRates[] = {-24, -25, -29, -30};
        division = static_cast<std::uint16_t>((static_cast<std::uint8_t>(kRates[pick(0, 3)]) << 8) | byte(0, 255));
    } else {
        static constexpr std::uint16_t kDivisions[] = {0, 1, 96, 480, 960, 32767};
        division = kDivisions[pick(0, 5)];
    }

    struct Kept {
        std::uint32_t tick;
        Event event;  // time filled in at the end
    };
    std::vector<Kept> kept;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tempos;
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> signatures;
    std::uint32_t end_tick = 0;

    RandomSmf out;
    out.bytes = smf(format, division, {});
    for (int track = 0; track < chunks; ++track) {
        if (pick(0, 9) == 0) out.bytes = out.bytes + chunk("XFIH", "01 02 03");
        std::vector<std::uint8_t> body;
        std::uint32_t tick = 0;
        std::uint8_t running = 0;
        const int events = pick(0, 5) == 0 ? 0 : pick(1, 60);
        for (int i = 0; i < events; ++i) {
            const int roll = pick(0, 99);
            const std::uint32_t delta = roll < 2 ? static_cast<std::uint32_t>(pick(1 << 27, (1 << 28) - 1))
                                        : pick(0, 3) == 0 ? 0u
                                                          : static_cast<std::uint32_t>(pick(1, 200));
            detail::put_vlq(body, delta);
            const std::uint32_t sum = tick + delta;
            tick = sum < tick ? 0xFFFFFFFFu : sum;

            const int what = pick(0, 99);
            if (what < 75) {
                // A channel message; keys 60..63 and channels 0..2 so that tracks collide.
                static constexpr std::uint8_t kHigh[] = {0x90, 0x90, 0x90, 0x80, 0x80, 0xB0, 0xB0,
                                                         0xA0, 0xC0, 0xD0, 0xE0};
                const auto status = static_cast<std::uint8_t>(kHigh[pick(0, 10)] | pick(0, 2));
                std::uint8_t a = byte(60, 63), b = byte(0, 127);
                if ((status & 0xF0) == 0x90 && pick(0, 3) == 0) b = 0;
                if ((status & 0xF0) == 0xB0) a = pick(0, 2) == 0 ? 7 : 64;
                if (status != running || pick(0, 3) == 0) body.push_back(status);
                running = status;
                body.push_back(a);
                if ((status & 0xE0) != 0xC0) body.push_back(b);  // program change and pressure carry one byte
                const std::uint8_t ch = status & 0x0F;
                switch (status & 0xF0) {
                    case 0x90:
                        kept.push_back({tick, Event{0.0, Source::File, static_cast<std::uint16_t>(track),
                                                    b > 0 ? EventKind::NoteOn : EventKind::NoteOff, a, b, ch}});
                        break;
                    case 0x80:
                        kept.push_back({tick, Event{0.0, Source::File, static_cast<std::uint16_t>(track),
                                                    EventKind::NoteOff, a, 0, ch}});
                        break;
                    case 0xB0:
                        if (a == 64)
                            kept.push_back({tick, Event{0.0, Source::File, static_cast<std::uint16_t>(track),
                                                        EventKind::Pedal, b, 0, ch}});
                        break;
                    default: break;
                }
            } else if (what < 82) {
                // A system-exclusive packet or escape; running status carries on past it.
                body.push_back(pick(0, 1) ? 0xF0 : 0xF7);
                const int n = pick(0, 5);
                detail::put_vlq(body, static_cast<std::uint32_t>(n));
                for (int k = 0; k < n; ++k) body.push_back(byte(0, 127));
            } else if (what < 88) {
                const std::uint32_t tempo = pick(0, 9) == 0 ? 0u : static_cast<std::uint32_t>(pick(1, 0xFFFFFF));
                body.insert(body.end(), {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(tempo >> 16),
                                         static_cast<std::uint8_t>(tempo >> 8), static_cast<std::uint8_t>(tempo)});
                tempos.emplace_back(tick, tempo);
            } else if (what < 93) {
                const std::uint8_t numerator = byte(0, 12), exponent = byte(0, 9);
                body.insert(body.end(), {0xFF, 0x58, 0x04, numerator, exponent, 24, 8});
                signatures.emplace_back(tick, numerator, static_cast<std::uint8_t>(1u << std::min<int>(exponent, 7)));
            } else {
                body.insert(body.end(), {0xFF, 0x01, 0x02, 'h', 'i'});
            }
        }
        // The end of track: usually there, sometimes late, sometimes missing,
        // now and then followed by bytes that must be ignored.
        const int ending = pick(0, 9);
        if (ending > 0) {
            const std::uint32_t delta = ending == 1 ? static_cast<std::uint32_t>(pick(1, 5000)) : 0u;
            detail::put_vlq(body, delta);
            const std::uint32_t sum = tick + delta;
            tick = sum < tick ? 0xFFFFFFFFu : sum;
            body.insert(body.end(), {0xFF, 0x2F, 0x00});
            if (ending == 2) body.insert(body.end(), {0x99, 0x90, 0x3C});
        }
        end_tick = std::max(end_tick, tick);
        std::vector<std::uint8_t> head = {'M', 'T', 'r', 'k'};
        put32(head, static_cast<std::uint32_t>(body.size()));
        out.bytes = out.bytes + head + body;
    }
    // The header declares as many tracks as there are chunks.
    out.bytes[10] = static_cast<std::uint8_t>(chunks >> 8);
    out.bytes[11] = static_cast<std::uint8_t>(chunks);

    midi_input::file::MidiFile& want = out.want;
    if (timecode) {
        const auto rate = static_cast<std::int8_t>(division >> 8);
        const double fps = rate == -24 ? 24.0 : rate == -25 ? 25.0 : rate == -29 ? 29.970027923583984 : 30.0;
        want.tempo = midi_input::tempo::TempoMap::fixed(fps * std::max(division & 0xFF, 1));
    } else {
        want.tempo = midi_input::tempo::TempoMap::metrical(std::max<std::uint16_t>(division, 1), tempos);
    }
    want.signatures = midi_input::tempo::TimeSignatures::create(want.tempo, signatures);
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.tick < b.tick; });
    for (Kept& k : kept) {
        k.event.time = want.tempo.seconds_at_tick(k.tick);
        want.events.push_back(k.event);
    }
    want.tracks = static_cast<std::size_t>(chunks);
    want.duration = want.tempo.seconds_at_tick(end_tick);
    want.format = static_cast<std::uint8_t>(format);
    return out;
}

}  // namespace test_bytes
