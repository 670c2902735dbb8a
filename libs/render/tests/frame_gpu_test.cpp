// Renders known flat frames offscreen and compares pixels at chosen probes with a
// processor evaluation of the same quads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_quads.hpp"
#include "gpu_fixture.hpp"
#include "render/painter.hpp"
#include "render/readback.hpp"
#include "timeline/timeline.hpp"

using namespace render;

namespace {

// Frame size shared by render_frame, the readback buffer and the byte offsets in compare; every
// probe must fall inside 640x360 or compare reads past the buffer.
constexpr std::uint32_t kW = 640, kH = 360;

// A named pixel to check, in the same row order as the readback buffer, so x + y * kW picks its
// four bytes.
struct Probe {
    std::string name;
    int x, y;
};

// Viewed at 0.5 s by render_frame: D4 and F#4 are sounding, while E4 (from 1.2) and A4 (from 1.0)
// are still falling above the keys. The pedal goes down at 0.1 with value 127 and is never
// released, so it stays down for the frame.
timeline::Timeline probe_timeline() {
    timeline::Timeline tl;
    // Each note becomes a NoteOn at velocity 100 and a NoteOff at velocity 0 on the same key and
    // channel.
    auto note = [&](double on, double off, std::uint8_t key, std::uint8_t channel) {
        tl.push({on, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, key, 100, channel});
        tl.push({off, midi_input::Source::File, 0, midi_input::EventKind::NoteOff, key, 0, channel});
    };
    note(0.2, 1.5, 62, 1);   // D4 sounding at 0.5: lit, beam, a note touching the keys
    note(0.3, 1.4, 66, 2);   // F#4 sounding: a lit black key
    note(1.2, 2.4, 64, 0);   // E4 still falling: gradient and rounded corners
    note(1.0, 1.1, 69, 3);   // A4, short
    tl.push({0.1, midi_input::Source::File, 0, midi_input::EventKind::Pedal, 127, 0, 0});
    return tl;
}

// Narrows the keyboard to keys 48..72 so keys come out wide at 640 px, and turns note labels on so
// text quads are part of the comparison.
scene::Scene probe_scene() {
    scene::Scene s;
    s.key_low = 48;  // C3..C5: 15 white keys, wide enough for probes inside every shape
    s.key_high = 72;
    s.note_labels.show = true;
    s.note_labels.size = 24.0f;
    return s;
}

struct Rendered {
    std::vector<std::uint8_t> bgra;
    std::vector<quads::Instance> quads;
    quads::Uniforms uniforms;
    scene::Layout layout;
    render_test::V4 clear;
};

// Builds the quad list that the CPU reference uses, encodes the same frame into an offscreen
// target and reads it back as BGRA. If the painter cannot be made, it returns an empty Rendered
// after a failed expectation, and the caller's size assertion then stops that config.
Rendered render_frame(const scene::Scene& s, const timeline::Timeline& tl, bool linear, bool premultiply) {
    Rendered r;
    auto painter = painter::Painter::create(linear, premultiply);
    EXPECT_TRUE(painter.has_value()) << (painter ? "" : painter.error());
    if (!painter) return r;
    painter::Frame frame;
    frame.clear = {0.05, 0.06, 0.09, 1.0};
    // A single file view at 0.5 s, the time the probes in probes() are computed for.
    frame.views = {scene::TimelineView{0.5, &tl, false, false}};
    frame.size = {kW, kH};
    frame.dt = 1.25f;  // a fixed shader time for the wisps
    frame.ambient.lane_lines = 0.3f;
    frame.ambient.vignette = 0.5f;
    frame.ambient.reflection = 0.5f;
    frame.ambient.reflection_height = 0.5f;
    frame.ambient.margin = 0.15f;
    r.quads = painter->build(s, frame);
    // The layout is recomputed from the scene with the same margin passed to build; the split is
    // read from the painter only after build has run.
    r.layout = s.layout(kW, kH, frame.ambient.margin);
    r.layout.split = painter->split();
    gltest::OffscreenTarget target(kW, kH);
    painter->encode(frame, target.framebuffer());
    // The output flags given to the uniforms match those the painter was created with, so the CPU
    // composite applies the same linear and premultiply handling as the GPU.
    r.uniforms = painter->quad_uniforms(frame, (linear ? quads::LINEAR_OUTPUT : 0u) | (premultiply ? quads::PREMULTIPLY : 0u));
    readback::Readback rb(kW, kH, 1);
    const auto slot = rb.stage(target.texture());
    EXPECT_TRUE(slot.has_value());
    // The calls must go stage, after_submit, take on the same slot; take fills r.bgra with the
    // pixels.
    rb.after_submit(*slot, 0);
    const auto taken = rb.take(*slot, r.bgra);
    EXPECT_TRUE(taken.has_value()) << (taken ? "" : taken.error().message);
    std::array<double, 4> c = frame.clear;
    // With premultiplied output the reference clear colour has its RGB scaled by alpha. Here alpha
    // is 1.0, so 0.05 stays 0.05, but the step keeps the reference correct for any alpha.
    if (premultiply) for (int i = 0; i < 3; ++i) c[i] *= c[3];
    r.clear = {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), static_cast<float>(c[3])};
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return r;
}

// Pixel positions for each shape in the 0.5 s frame. key_x takes a key's left edge from key_shape
// in key widths relative to the scene's low key 48, scales it by key_width and adds an offset
// within the key.
std::vector<Probe> probes(const scene::Layout& l) {
    const float kw = l.key_width, top = l.keyboard_top, kbh = l.keyboard_height;
    auto key_x = [&](unsigned key, float at) { return static_cast<int>(keyboard::key_shape(48, key).x * kw + at); };
    auto pps = l.pixels_per_second;
    // E4 runs from 1.2 to 2.4 s and the view is at 0.5, so its top edge lies 1.9 s above the
    // keyboard and its bottom edge 0.7 s above. At 100 px/s those are 190 px and 70 px above
    // keyboard_top.
    const int note_top = static_cast<int>(top - static_cast<float>(2.4 - 0.5) * pps);
    const int note_bottom = static_cast<int>(top - static_cast<float>(1.2 - 0.5) * pps);
    // The note probes sit a few pixels inside the top and bottom edges (+3, -3, +2) so they stay
    // within the shape rather than on its edge.
    return {
        {"background", 30, 20},
        {"white key body", key_x(53, 0.5f * kw), static_cast<int>(top + 0.5f * kbh)},       // F3
        {"white key lip", key_x(53, 0.5f * kw), static_cast<int>(top + 0.93f * kbh)},
        {"black key", key_x(58, 0.29f * kw), static_cast<int>(top + 0.35f * kbh)},            // A#3
        {"lit white key flood", key_x(62, 0.5f * kw), static_cast<int>(top + 0.2f * kbh)},   // D4
        {"lit black key", key_x(66, 0.29f * kw), static_cast<int>(top + 0.3f * kbh)},       // F#4
        {"lane line", static_cast<int>(7.0f * kw), 40},                                       // C4
        {"note top", key_x(64, 0.5f * kw), note_top + 3},
        {"note bottom (gradient)", key_x(64, 0.5f * kw), note_bottom - 3},
        {"note rounded corner", key_x(64, 1.5f + 2.0f), note_top + 2},
        {"note body", key_x(64, 0.3f * kw), note_bottom - 25},
        {"pedal bar", 300, static_cast<int>(l.keyboard_bottom + 0.5f * l.pedal_bar)},
        {"glow strip band", 20, static_cast<int>(top + 1.0f)},
        {"haze", 200, static_cast<int>(top - 12.0f)},
        {"reflection", key_x(62, 0.5f * kw), static_cast<int>(l.base + 6.0f)},
    };
}

struct Mismatch {
    std::string name;
    int want[4], got[4];
};

// For each probe, the CPU composite in RGBA floats is rounded to bytes and compared with the read
// pixel, allowing up to 2 levels per channel. For example, 0.5 becomes lround(127.5) = 128, so a
// read of 126..130 passes.
std::vector<Mismatch> compare(const Rendered& r, const std::vector<std::uint8_t>& bgra, const std::vector<Probe>& ps) {
    std::vector<Mismatch> out;
    for (const Probe& p : ps) {
        const auto want = render_test::composite(r.quads, r.uniforms, r.clear, p.x, p.y);
        // Rows are kW pixels of 4 bytes each, so the probe (30, 20) starts at (20 * 640 + 30) * 4
        // = 51320.
        const std::size_t at = (static_cast<std::size_t>(p.y) * kW + static_cast<std::size_t>(p.x)) * 4;
        // BGRA bytes against RGBA floats.
        const int got[4] = {bgra[at + 2], bgra[at + 1], bgra[at], bgra[at + 3]};
        Mismatch m{p.name, {}, {}};
        bool bad = false;
        for (int c = 0; c < 4; ++c) {
            m.want[c] = static_cast<int>(std::lround(want[c] * 255.0f));
            m.got[c] = got[c];
            if (std::abs(m.want[c] - got[c]) > 2) bad = true;
        }
        // When NIVRA_PRINT_PROBES is set, every probe is reported. That makes the caller's
        // emptiness check fail, so all values get printed.
        if (bad || std::getenv("NIVRA_PRINT_PROBES")) out.push_back(m);
    }
    return out;
}

// One line per mismatch: name, then the wanted and the read RGBA bytes.
std::string describe(const std::vector<Mismatch>& ms) {
    std::string s;
    for (const auto& m : ms) {
        s += m.name + ": want " + std::to_string(m.want[0]) + "," + std::to_string(m.want[1]) + "," +
             std::to_string(m.want[2]) + "," + std::to_string(m.want[3]) + " got " + std::to_string(m.got[0]) + "," +
             std::to_string(m.got[1]) + "," + std::to_string(m.got[2]) + "," + std::to_string(m.got[3]) + "\n";
    }
    return s;
}

}  // namespace

// Runs three output configurations through the same scene and timeline, and saves each frame as a
// PNG before checking its probes.
TEST(FrameGpu, ProbesMatchTheProcessorEvaluation) {
    REQUIRE_GL();
    const auto s = probe_scene();
    const auto tl = probe_timeline();
    struct Config {
        const char* name;
        bool linear, premultiply;
    };
    for (const Config c : {Config{"direct", false, true}, Config{"linear", true, true}, Config{"plain", false, false}}) {
        const Rendered r = render_frame(s, tl, c.linear, c.premultiply);
        // This assertion comes first because compare indexes the buffer without bounds checks.
        ASSERT_EQ(r.bgra.size(), std::size_t{kW} * kH * 4);
        gltest::write_png_bgra(render_test::png_path(std::string("flat_frame_") + c.name), kW, kH, r.bgra);
        const auto ps = probes(r.layout);
        const auto bad = compare(r, r.bgra, ps);
        EXPECT_TRUE(bad.empty()) << c.name << "\n" << describe(bad);
        // The same probes on the image turned upside down must not pass.
        std::vector<std::uint8_t> flipped(r.bgra.size());
        // Row y of the copy takes row kH - 1 - y of the frame. If the probes still matched, they
        // would not be able to tell a frame rendered upside down.
        for (std::uint32_t y = 0; y < kH; ++y)
            std::copy_n(r.bgra.data() + (kH - 1 - y) * kW * 4, kW * 4, flipped.data() + y * kW * 4);
        EXPECT_FALSE(compare(r, flipped, ps).empty()) << c.name;
    }
}
