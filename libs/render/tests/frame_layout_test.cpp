/*
 * Checks the quad list a scene builds on the CPU, with no GPU involved: the counts, the order and
 * the exact geometry of the backdrop, lane lines, keys, falling and live notes, floods, beams,
 * reflections, pedal bar and labels, plus note colouring and label fitting. Helpers turn note
 * specs into timelines, run build_with_keys at 1920x1080 by default, and filter the result by an
 * exact kind value, so each kind constant below must equal the full flag set the scene gives that
 * shape. Expected values are written as formulas over the layout (key_width, keyboard_top,
 * pixels_per_second), so they follow the layout rather than fixed pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/labels.hpp"
#include "render/quads.hpp"
#include "render/scene.hpp"
#include "timeline/timeline.hpp"

using namespace render;
using quads::Instance;
using scene::Ambient;
using scene::Color;
using scene::Scene;
using scene::TimelineView;

namespace {

// Note spec for make_timeline; velocity defaults to 127 and channel to 0.
struct N {
    double start, end;
    std::uint8_t key, velocity = 127, channel = 0;
};

// A timeline from notes (end = infinity leaves the note held) and pedal spans.
timeline::Timeline make_timeline(const std::vector<N>& notes, const std::vector<std::pair<double, double>>& pedals = {}) {
    timeline::Timeline tl;
    for (const N& n : notes) {
        tl.push({n.start, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, n.key, n.velocity, n.channel});
        // An infinite end pushes no NoteOff, so the note stays held at any view time.
        if (std::isfinite(n.end))
            tl.push({n.end, midi_input::Source::File, 0, midi_input::EventKind::NoteOff, n.key, 0, n.channel});
    }
    for (auto [down, up] : pedals) {
        tl.push({down, midi_input::Source::File, 0, midi_input::EventKind::Pedal, 127, 0, 0});
        // Pedal down is value 127 and release is value 0; an infinite up leaves the pedal held.
        if (std::isfinite(up)) tl.push({up, midi_input::Source::File, 0, midi_input::EventKind::Pedal, 0, 0, 0});
    }
    return tl;
}

struct Built {
    scene::Layout layout;
    std::vector<Instance> quads;
};

// The key instances from build_with_keys are discarded; only the layout and the quad list are
// checked.
Built build(const Scene& s, const std::vector<TimelineView>& views, Ambient ambient = {}, std::uint32_t w = 1920,
            std::uint32_t h = 1080) {
    Built b;
    std::vector<scene::KeyInstance> keys;
    b.layout = s.build_with_keys(views, w, h, ambient, b.quads, keys);
    return b;
}

// Matches the kind exactly, not as a mask, so a note carrying FLAT_BOTTOM or FLAT_TOP is only
// found by passing kNote together with that flag.
std::vector<Instance> of_kind(const std::vector<Instance>& q, std::uint32_t kind) {
    std::vector<Instance> out;
    for (const Instance& i : q)
        if (i.kind == kind) out.push_back(i);
    return out;
}

constexpr std::uint32_t kNote = quads::ROUNDED | quads::RIM | quads::GRADIENT;
constexpr std::uint32_t kWhite = quads::NO_BLOOM | quads::LIP;
constexpr std::uint32_t kBlack = quads::NO_BLOOM | quads::EDGE;
constexpr std::uint32_t kFlood = quads::NO_BLOOM | quads::FADE;
constexpr std::uint32_t kBeam = quads::SABER | quads::FALLOFF;
constexpr std::uint32_t kReflection = quads::NO_BLOOM | quads::FADE | quads::FALLOFF;

// Scales RGB only and leaves alpha unchanged, matching how note colours are expected to apply
// velocity.
Color scaled(Color c, float k) { return {c[0] * k, c[1] * k, c[2] * k, c[3]}; }

}  // namespace

TEST(FrameLayout, EmptyFrameHasBackdropKeyboardStripAndPedal) {
    const Scene s;
    Ambient a;
    a.vignette = 0.4f;
    a.lane_lines = 0.1f;
    a.reflection = 0.5f;
    a.reflection_height = 0.3f;
    const Built b = build(s, {}, a);
    const auto& q = b.quads;
    const auto& l = b.layout;
    // vignette, 8 lane lines (C1..C8), 52 + 36 + 36 keys, strip, pedal bar.
    ASSERT_EQ(q.size(), 1u + 8 + 52 + 36 + 36 + 1 + 1);
    // The split index sits just after the vignette, the 8 lane lines and the 124 key quads. That
    // is where the glow strip starts, as the check on q[l.split] shows.
    EXPECT_EQ(l.split, 1u + 8 + 124);
    EXPECT_EQ(q[0], (Instance{{0, 0}, {1920, 1080}, {0, 0, 0, 0.4f}, quads::VIGNETTE | quads::NO_BLOOM, {}}));
    // The lane line of C1 (key 24, white key 2).
    EXPECT_EQ(q[1], (Instance{{2.0f * l.key_width - 0.5f, 0}, {1, l.keyboard_top}, {1, 1, 1, 0.1f}, quads::NO_BLOOM, {}}));
    // The first white key is inset half a pixel on each side, so its width is key_width - 1.
    EXPECT_EQ(q[9], (Instance{{0.5f, l.keyboard_top}, {l.key_width - 1.0f, l.keyboard_height}, s.white_key, kWhite, {}}));
    const float a_sharp = keyboard::key_shape(21, 22).x;
    // Black keys are expected at 0.6333333 of the keyboard height and 0.5829787 of a white key
    // width.
    const float blen = 0.6333333f * l.keyboard_height;
    // The first 36 quads after the white keys are black-key shadows: 2 px further left, 4 px wider
    // and 2 px longer than the body, at alpha 0.5. The 36 bodies follow at 9 + 88.
    EXPECT_EQ(q[9 + 52], (Instance{{a_sharp * l.key_width - 2.0f, l.keyboard_top},
                                   {0.5829787f * l.key_width + 4.0f, blen + 2.0f},
                                   {0, 0, 0, 0.5f},
                                   quads::ROUNDED | quads::NO_BLOOM | quads::SOFT,
                                   {2, 2, 0}}));
    EXPECT_EQ(q[9 + 88], (Instance{{a_sharp * l.key_width + 0.5f, l.keyboard_top},
                                   {0.5829787f * l.key_width - 1.0f, blen},
                                   s.black_key,
                                   kBlack,
                                   {0, 1, 0}}));
    // The glow strip starts 28 px above keyboard_top and is 31 px high, so it reaches 3 px into
    // the keys.
    EXPECT_EQ(q[l.split], (Instance{{0, l.keyboard_top - 28.0f}, {1920, 31}, s.glow_strip, quads::SABER, {}}));
    EXPECT_EQ(q.back(), (Instance{{0, l.keyboard_bottom}, {1920, l.pedal_bar}, s.pedal_up, quads::NO_BLOOM, {}}));
}

TEST(FrameLayout, FallingNoteGeometry) {
    const Scene s;
    // Margin 0 gives the layout whose keyboard_top and pixels_per_second the expected values below
    // are built from.
    const auto l = s.layout(1920, 1080, 0.0f);
    const float top = l.keyboard_top, pps = l.pixels_per_second, kw = l.key_width;
    struct Case {
        const char* what;
        N note;
        double t;
        float y, h;
        std::uint32_t extra;
        float glow;
    };
    // Worked with 100 px/s: "starts now" at t = 2 lasts 1 s, so y = top - 100 and h = 100. "long"
    // would start 900 px above the keys, so it is cut to y = 0 and h = top - 100 with FLAT_TOP.
    // "zero length" is drawn 2 px high, ending at top - 150.
    const Case cases[] = {
        // Starts exactly now: bottom on the keyboard, lit, no flat bottom yet.
        {"starts now", {2.0, 3.0, 60}, 2.0, top - 1.0f * pps, 1.0f * pps, 0, 1.0f},
        // One frame later it touches the keys with a flat bottom.
        {"sounding", {2.0, 3.0, 60}, 2.0 + 1.0 / 60, top - static_cast<float>(3.0 - (2.0 + 1.0 / 60)) * pps,
         static_cast<float>(3.0 - (2.0 + 1.0 / 60)) * pps, quads::FLAT_BOTTOM, 1.0f},
        // Still falling, longer than the window: cut at the frame top.
        {"long", {1.0, 9.0, 60}, 0.0, 0.0f, top - 1.0f * pps, quads::FLAT_TOP, 0.0f},
        // Zero length: two pixels high.
        {"zero length", {1.5, 1.5, 60}, 0.0, top - 1.5f * pps - 2.0f, 2.0f, 0, 0.0f},
    };
    for (const Case& c : cases) {
        const auto tl = make_timeline({c.note});
        const Built b = build(s, {TimelineView{c.t, &tl, false, false}});
        const auto notes = of_kind(b.quads, kNote | c.extra);
        ASSERT_EQ(notes.size(), 1u) << c.what;
        const Instance& n = notes[0];
        const float w = kw - 3.0f;
        // Key 60 is expected 23 white-key widths from the left, inset 1.5 px, so the note is 3 px
        // narrower than its key.
        EXPECT_EQ(n.pos[0], 23.0f * kw + 1.5f) << c.what;
        EXPECT_FLOAT_EQ(n.pos[1], c.y) << c.what;
        EXPECT_FLOAT_EQ(n.size[1], c.h) << c.what;
        EXPECT_EQ(n.size[0], w) << c.what;
        // The shape holds a corner radius of 35% of the note width, then 1, then the glow: 1 while
        // touching the keys and 0 while still falling.
        EXPECT_EQ(n.shape, (std::array<float, 3>{w * 0.35f, 1.0f, c.glow})) << c.what;
    }
    // A note that has ended, or lies outside the key range, is not drawn.
    const auto gone = make_timeline({{0.0, 1.0, 60}, {2.0, 3.0, 10}});
    EXPECT_TRUE(of_kind(build(s, {TimelineView{1.0, &gone, false, false}}).quads, kNote).empty());
    EXPECT_TRUE(of_kind(build(s, {TimelineView{1.0, &gone, false, false}}).quads, kNote | quads::FLAT_BOTTOM).empty());
}

TEST(FrameLayout, RisingLiveNoteGrowsThenDetaches) {
    const Scene s;
    const auto l = s.layout(1920, 1080, 0.0f);
    const float top = l.keyboard_top, pps = l.pixels_per_second;
    // Key 61 held from 1.0 with no release, shown in a view whose two flags are both true.
    const auto held = make_timeline({{1.0, INFINITY, 61}});
    Built b = build(s, {TimelineView{1.5, &held, true, true}});
    auto notes = of_kind(b.quads, kNote | quads::FLAT_BOTTOM);
    ASSERT_EQ(notes.size(), 1u);
    // At 1.5 s the held live note spans 0.5 s above keyboard_top, with its bottom on the keys, so
    // it grows upward while held.
    EXPECT_FLOAT_EQ(notes[0].pos[1], top - 0.5f * pps);
    EXPECT_FLOAT_EQ(notes[0].pos[1] + notes[0].size[1], top);
    EXPECT_EQ(notes[0].shape[2], 1.0f);
    EXPECT_EQ(notes[0].color, scaled(s.live_note, 1.0f));
    // Key 61 is black, so the note takes the black key width minus 3 px.
    EXPECT_EQ(notes[0].size[0], 0.5829787f * l.key_width - 3.0f);
    const auto released = make_timeline({{1.0, 1.5, 61}});
    b = build(s, {TimelineView{2.0, &released, true, false}});
    notes = of_kind(b.quads, kNote);
    ASSERT_EQ(notes.size(), 1u);
    // After release at 1.5, viewed at 2.0, the 0.5 s note has risen off the keys: its bottom is
    // 0.5 s above keyboard_top and its glow is 0.
    EXPECT_FLOAT_EQ(notes[0].pos[1] + notes[0].size[1], top - 0.5f * pps);
    EXPECT_FLOAT_EQ(notes[0].size[1], 0.5f * pps);
    EXPECT_EQ(notes[0].shape[2], 0.0f);
}

TEST(NoteColor, PaletteStopsVelocityAndLive) {
    Scene s;
    auto note = [](std::uint8_t key, std::uint8_t channel, std::uint8_t velocity) {
        timeline::Note n;
        n.key = key;
        n.channel = channel;
        n.velocity = velocity;
        return n;
    };
    // Channel 9 is expected to take the second palette entry.
    EXPECT_EQ(s.note_color(false, note(60, 9, 127)), s.channels[1]);
    // Velocity scales a colour by v * 0.4 / 127 + 0.6: velocity 0 gives 0.6, 64 gives about 0.80,
    // and 127 gives exactly 1, so full velocity returns the palette colour unscaled.
    const float k0 = 0.0f * 0.4f / 127.0f + 0.6f;
    EXPECT_EQ(s.note_color(false, note(60, 2, 0)), scaled(s.channels[2], k0));
    const float k64 = 64.0f * 0.4f / 127.0f + 0.6f;
    EXPECT_EQ(s.note_color(true, note(60, 2, 64)), scaled(s.live_note, k64));
    s.color_by_pitch = true;
    EXPECT_EQ(s.note_color(false, note(21, 5, 127)), s.channels[0]);
    EXPECT_EQ(s.note_color(false, note(108, 5, 127)), s.channels[1]);
    EXPECT_EQ(s.note_color(false, note(5, 5, 127)), s.channels[0]);  // below the range clamps
    // Midway blends the two stops channel by channel.
    const float u = static_cast<float>(64 - 21) / 87.0f;
    Color mid;
    for (int c = 0; c < 4; ++c) mid[c] = s.stops[0][c] + u * (s.stops[1][c] - s.stops[0][c]);
    EXPECT_EQ(s.note_color(false, note(64, 0, 127)), mid);
    // One stop: pitch runs over the channel palette instead.
    s.stops.resize(1);
    // With a single stop, keys 21..108 run across the channel palette: 108 maps to entry 7 and 21
    // to entry 0.
    EXPECT_EQ(s.note_color(false, note(108, 0, 127)), s.channels[7]);
    EXPECT_EQ(s.note_color(false, note(21, 0, 127)), s.channels[0]);
    // A range of a single key gives the first palette entry.
    s.key_low = s.key_high = 60;
    EXPECT_EQ(s.note_color(false, note(60, 3, 127)), s.channels[0]);
}

TEST(FrameLayout, KeyStatesFloodsBeamsPedalAndReflections) {
    Scene s;
    Ambient a;
    a.reflection = 0.6f;
    a.reflection_height = 0.25f;
    // Key 60 held; key 61 released at 1.2 under a pedal held from 0.5 (sustained).
    const auto file = make_timeline({{1.0, 3.0, 60, 127, 1}, {1.0, 1.2, 61, 127, 0}}, {{0.5, 5.0}});
    const TimelineView view{1.5, &file, false, false};

    Built b = build(s, {view}, a);
    const auto l = b.layout;
    const float kw = l.key_width, lw = l.line_width, top = l.keyboard_top;
    auto floods = of_kind(b.quads, kFlood);
    ASSERT_EQ(floods.size(), 1u);  // without pedal_lights_keys only the held key is lit
    // The flood starts one line width below keyboard_top, spans 70% of the keyboard height, and
    // uses the channel 1 colour at full alpha.
    EXPECT_EQ(floods[0], (Instance{{23.0f * kw + 0.5f, top + lw}, {kw - 1.0f, l.keyboard_height * 0.7f},
                                   {s.channels[1][0], s.channels[1][1], s.channels[1][2], 1.0f}, kFlood, {}}));
    // The lit white key sinks by one line width.
    const auto whites = of_kind(b.quads, kWhite);
    // whites[23] is key 60: it is lowered by lw and shortened by the same amount, while its
    // neighbour stays at keyboard_top.
    EXPECT_EQ(whites[23].pos[1], top + lw);
    EXPECT_EQ(whites[23].size[1], l.keyboard_height - lw);
    EXPECT_EQ(whites[22].pos[1], top);
    const auto beams = of_kind(b.quads, kBeam);
    ASSERT_EQ(beams.size(), 1u);
    // The beam reaches 1.5 key widths to each side, so it is 4 key widths wide, 31 px high and
    // starts 28 px above the keys, like the strip.
    const float reach = 1.5f * kw;
    EXPECT_EQ(beams[0], (Instance{{23.0f * kw - reach, top - 28.0f}, {kw + 2.0f * reach, 31.0f},
                                  {s.channels[1][0], s.channels[1][1], s.channels[1][2], 1.0f}, kBeam, {0, reach, 0}}));
    // The beam is expected after the split, among the strip-side quads.
    EXPECT_GT(&*std::find(b.quads.begin(), b.quads.end(), beams[0]) - b.quads.data(), static_cast<long>(l.split));
    // The pedal bar is expected two places after the split; the pedal is held from 0.5 to 5.0, so
    // at 1.5 it shows pedal_down.
    const auto pedal_bar = b.quads[l.split + 2];
    EXPECT_EQ(pedal_bar.color, s.pedal_down);
    // Lit reflection, then the held one at half the opacity.
    const auto refl = of_kind(b.quads, kReflection);
    ASSERT_EQ(refl.size(), 2u);
    // The lit reflection is centred on key 60 at twice its width, starts at l.base, is a quarter
    // of the keyboard high, and takes reflection opacity 0.6.
    EXPECT_EQ(refl[0], (Instance{{23.0f * kw - kw / 2.0f, l.base}, {kw + kw, 0.25f * l.keyboard_height},
                                 {s.channels[1][0], s.channels[1][1], s.channels[1][2], 0.6f}, kReflection,
                                 {0, kw / 2.0f, 0}}));
    // The second reflection uses half the opacity (0.3) and the beam's full width.
    EXPECT_EQ(refl[1].color[3], 0.3f);
    EXPECT_EQ(refl[1].size[0], kw + 2.0f * reach);

    // With pedal_lights_keys the sustained black key is lit too: sunk, darkened flood,
    // one reflection, no beam.
    s.pedal_lights_keys = true;
    b = build(s, {view}, a);
    floods = of_kind(b.quads, kFlood);
    ASSERT_EQ(floods.size(), 2u);
    const float blen = 0.6333333f * l.keyboard_height;
    const float cs = keyboard::key_shape(21, 61).x;
    // A key that sounds only through the pedal has its flood colour darkened by 25%.
    const float dk = 1.0f - 0.25f;
    EXPECT_EQ(floods[1], (Instance{{cs * kw + 0.5f, top + lw}, {0.5829787f * kw - 1.0f, blen * 0.7f},
                                   {s.channels[0][0] * dk, s.channels[0][1] * dk, s.channels[0][2] * dk, 1.0f},
                                   kFlood, {}}));
    // The sustained key adds a flood and a reflection but no beam, so there is one beam and three
    // reflections in total.
    EXPECT_EQ(of_kind(b.quads, kBeam).size(), 1u);
    EXPECT_EQ(of_kind(b.quads, kReflection).size(), 3u);

    // A later live view sounding the same key wins its colour; with the notes hidden
    // the keys still follow both timelines.
    const auto live = make_timeline({{1.4, INFINITY, 60}});
    s.show_notes = false;
    // Both views sound key 60; the later live view decides its flood colour, and with show_notes
    // off no note quads are built.
    b = build(s, {view, TimelineView{1.5, &live, true, true}}, a);
    EXPECT_TRUE(of_kind(b.quads, kNote).empty());
    EXPECT_TRUE(of_kind(b.quads, kNote | quads::FLAT_BOTTOM).empty());
    floods = of_kind(b.quads, kFlood);
    ASSERT_EQ(floods.size(), 2u);
    EXPECT_EQ(floods[0].color, (Color{s.live_note[0], s.live_note[1], s.live_note[2], 1.0f}));
}

TEST(Labels, GlyphNamesAndFitting) {
    // Glyph lists are compared by index only: key 61 without solfege gives two glyphs, key 68 with
    // solfege gives four.
    EXPECT_EQ(std::vector<std::uint8_t>(labels::glyphs(61, false).begin(), labels::glyphs(61, false).end()),
              (std::vector<std::uint8_t>{2, 7}));
    EXPECT_EQ(std::vector<std::uint8_t>(labels::glyphs(68, true).begin(), labels::glyphs(68, true).end()),
              (std::vector<std::uint8_t>{16, 9, 17, 7}));
    EXPECT_EQ(labels::glyphs(59, true).size(), 2u);  // Ti
    std::vector<Instance> q;
    // Two glyphs of size 14: cells of 2, advance 10, total 2 + 20 = 22 px.
    labels::append(q, labels::glyphs(61, false), 14.0f, 100.0f, 50.0f, 40.0f, 1);
    ASSERT_EQ(q.size(), 2u);
    // The 22 px run is centred on x = 50, so it starts at 39, and each glyph quad sits 2 px left
    // of its cell. It is centred on y = 40 with an 18 px height. The shape holds the ink value
    // passed last (1) and the glyph index (2).
    EXPECT_EQ(q[0], (Instance{{50.0f - 11.0f - 2.0f, 40.0f - 9.0f}, {14, 18}, {1, 1, 1, 1},
                              quads::TEXT | quads::NO_BLOOM, {1, 0, 2}}));
    // The second glyph starts 12 px after the first: a 2 px cell plus the 10 px advance.
    EXPECT_EQ(q[1].pos[0], 50.0f - 11.0f + 12.0f - 2.0f);
    EXPECT_EQ(q[1].shape[2], 7.0f);
    // Too wide: scaled to span exactly the available width.
    q.clear();
    labels::append(q, labels::glyphs(61, false), 14.0f, 11.0f, 50.0f, 40.0f, 0);
    ASSERT_EQ(q.size(), 2u);
    // The run fits in 11 px instead of 22, a scale of 0.5, so c = 2 * 0.5 = 1, and each glyph is 7
    // px wide, half of 14.
    const float c = 2.0f * 11.0f / 22.0f;
    EXPECT_EQ(q[0].size[0], 7.0f * c);
    EXPECT_FLOAT_EQ(q[0].pos[0] + c, 50.0f - 5.5f);                 // left edge of the first glyph
    EXPECT_FLOAT_EQ(q[1].pos[0] + c + 5.0f * c, 50.0f + 5.5f);       // right edge of the last glyph
}

TEST(FrameLayout, NoteAndKeyLabels) {
    Scene s;
    s.note_labels.show = true;
    s.key_labels.show = true;
    s.key_labels.solfege = true;
    s.key_labels.ink = 2;
    const auto tl = make_timeline({{0.5, 1.0, 60}});
    Built b = build(s, {TimelineView{0.0, &tl, false, false}});
    const auto text = of_kind(b.quads, quads::TEXT | quads::NO_BLOOM);
    // "C" on the note, then 88 key names: 7 white names per octave and 5 black.
    std::size_t key_glyphs = 0;
    // Counts the solfege glyphs of every white and black key, so the expected total follows
    // whatever names glyphs returns.
    for (const auto& k : s.keys(false)) key_glyphs += labels::glyphs(k.key, true).size();
    for (const auto& k : s.keys(true)) key_glyphs += labels::glyphs(k.key, true).size();
    ASSERT_EQ(text.size(), 1u + key_glyphs);
    // The note label comes first, with ink 0; key labels carry the ink 2 set on key_labels.
    EXPECT_EQ(text[0].shape, (std::array<float, 3>{0, 0, 2}));
    EXPECT_EQ(text[1].shape[0], 2.0f);
    EXPECT_EQ(text[1].shape[2], 17.0f);  // key 21, La
    // Labels sit before the split, the note label right after its note.
    EXPECT_EQ(b.quads[b.quads.size() - 2].kind, quads::SABER);
    // The second-last quad is the strip, and the split points at it, so every label is built
    // before the split.
    EXPECT_EQ(b.layout.split, b.quads.size() - 2);
    // A key narrower than 3 px gets no note label.
    s.key_labels.show = false;
    // At 150x100 the keys are at most 3 px wide. Key labels are off too, so no text quads at all
    // are expected.
    b = build(s, {TimelineView{0.0, &tl, false, false}}, {}, 150, 100);
    EXPECT_LE(b.layout.key_width, 3.0f);
    EXPECT_TRUE(of_kind(b.quads, quads::TEXT | quads::NO_BLOOM).empty());
}
