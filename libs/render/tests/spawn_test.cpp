/*
 * Tests for the scene's particle spawning between a previous and a current frame time. Each test
 * builds a timeline by hand and checks the result against expected numbers. It checks how many
 * particles a step adds, how burst size depends on velocity and flame style, and how a held note
 * streams one or two particles per frame in step with the random generator. It also checks that
 * every particle starts on the note's key in the note's colour.
 */
#include <gtest/gtest.h>

#include <timeline/timeline.hpp>

#include "render/keyboard.hpp"
#include "render/particles.hpp"
#include "render/scene.hpp"

using render::particles::Particle;
using render::particles::Particles;
using render::scene::Scene;
using render::scene::TimelineView;

namespace {

// Pushes a NoteOn at `on` and, unless `off` is `timeline::kOpen`, a NoteOff at `off`; passing
// `kOpen` leaves the note held with no release.
void note(timeline::Timeline& tl, double on, double off, std::uint8_t key, std::uint8_t velocity) {
    tl.push({on, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, key, velocity, 0});
    if (off < timeline::kOpen) tl.push({off, midi_input::Source::File, 0, midi_input::EventKind::NoteOff, key, 0, 0});
}

// Fixture with a fresh scene, its layout for a 1920x1080 window and an empty particle set; `run`
// spawns for the step from `prev` to `now`, optionally as live input.
struct Spawn {
    Scene scene;
    render::scene::Layout layout = scene.layout(1920, 1080, 0.0f);
    Particles particles;

    std::size_t run(const timeline::Timeline& tl, double prev, double now, bool live = false) {
        return scene.spawn_particles(TimelineView{now, &tl, false, live}, layout, particles, prev);
    }
};

}  // namespace

TEST(SpawnParticles, OnlyForSmallForwardSteps) {
    timeline::Timeline tl;
    note(tl, 1.1, 1.2, 60, 127);
    struct Case {
        double prev, now;
        std::size_t particles;
    };
    // Paused, backwards, over a quarter second: nothing. Exactly 0.25 s: the burst of
    // 30 and a 25-particle stream (g = 25 exactly, never rounded up).
    for (const Case c : {Case{1.0, 1.0, 0}, Case{1.15, 1.05, 0}, Case{1.0, 1.2500001, 0}, Case{1.0, 1.25, 30}}) {
        // A fresh fixture per case, so particle counts never carry over from the case before.
        Spawn s;
        s.run(tl, c.prev, c.now);
        EXPECT_EQ(s.particles.items.size(), c.particles) << c.prev << " -> " << c.now;
    }
    // The same 0.25 s step with the note still held at `now`: the 30-particle burst plus the
    // 25-particle stream, and the call is expected to report 1.
    timeline::Timeline held;
    note(held, 1.1, timeline::kOpen, 60, 127);
    Spawn s;
    EXPECT_EQ(s.run(held, 1.0, 1.25), 1u);
    EXPECT_EQ(s.particles.items.size(), 30u + 25u);
}

TEST(SpawnParticles, BurstSizeByVelocityAndStyle) {
    struct Case {
        std::uint8_t velocity;
        bool flame;
        std::size_t burst;
    };
    // Velocity 127 gives 30, or 24 in flame style; 64 gives 20 and 1 gives 10.
    for (const Case c : {Case{127, false, 30}, Case{127, true, 24}, Case{64, false, 20}, Case{1, false, 10}}) {
        timeline::Timeline tl;
        note(tl, 1.02, 1.03, 60, c.velocity);  // over before the frame ends: no stream
        Spawn s;
        s.particles.flame = c.flame;
        EXPECT_EQ(s.run(tl, 1.0, 1.05), 1u);
        EXPECT_EQ(s.particles.items.size(), c.burst) << int(c.velocity) << " flame " << c.flame;
    }
}

TEST(SpawnParticles, HeldNoteStreamsOneOrTwoPerFrame) {
    // Velocity 127 at rate 100 over 1/60 s: g = 5/3, one particle plus a second when
    // the frame's draw u is below two thirds. The first draw of the fixed seed is 0.0528.
    timeline::Timeline tl;
    note(tl, 0.0, timeline::kOpen, 60, 127);
    Spawn s;
    // Replays the spawner's random draws from the same fixed seed, so each frame's particle count
    // can be predicted.
    Particles reference;
    double t = 1.0;
    std::size_t twos = 0;
    for (int frame = 0; frame < 300; ++frame) {
        const std::size_t before = s.particles.items.size();
        s.run(tl, t, t + 1.0 / 60.0);
        t += 1.0 / 60.0;
        const float u = reference.next_random();
        // The fractional part of g, about 0.667, is compared with the frame's draw u; for example
        // u = 0.0528 gives n = 2.
        const std::size_t n = 1 + (1.6666666f - 1.0f > u ? 1 : 0);
        // Assumes each spawned particle uses seven more draws after u, so the reference stays in
        // step with the spawner.
        for (std::size_t i = 0; i < 7 * n; ++i) reference.next_random();
        ASSERT_EQ(s.particles.items.size() - before, n) << "frame " << frame;
        if (frame == 0) {
            EXPECT_EQ(n, 2u);
        }
        twos += n - 1;
    }
    // Equal generator states after 300 frames confirm the draw count of every frame and particle.
    EXPECT_EQ(s.particles.rng, reference.rng);
    // Over 300 frames, roughly two frames in three should spawn two particles.
    EXPECT_NEAR(static_cast<double>(twos) / 300.0, 2.0 / 3.0, 0.1);
}

TEST(SpawnParticles, EmitterSitsOnTheKeyInTheNoteColour) {
    timeline::Timeline tl;
    note(tl, 1.02, 1.03, 61, 127);   // C#4, black
    note(tl, 1.02, 1.03, 20, 127);   // below the range: nothing
    note(tl, 1.02, 1.03, 109, 127);  // above the range: nothing
    for (bool live : {false, true}) {
        Spawn s;
        EXPECT_EQ(s.run(tl, 1.0, 1.05, live), 1u);
        ASSERT_EQ(s.particles.items.size(), 30u);
        // The key's left edge in key widths, scaled by the layout; a black key spans `kBlackWidth`
        // key widths from there.
        const auto shape = render::keyboard::key_shape(s.scene.key_low, 61);
        const float left = shape.x * s.layout.key_width;
        const float width = render::keyboard::kBlackWidth * s.layout.key_width;
        // The colour is checked against `note_color` for the timeline's first note with the same
        // live flag.
        const timeline::Note n = tl.notes().front();
        for (const Particle& p : s.particles.items) {
            EXPECT_GE(p.origin_x, left);
            EXPECT_LE(p.origin_x, left + width);
            EXPECT_EQ(p.origin_y, s.layout.keyboard_top);
            EXPECT_EQ(p.color, s.scene.note_color(live, n));
        }
        // As live input, the colour must also be the scene's `live_note`.
        if (live) {
            EXPECT_EQ(s.particles.items[0].color, s.scene.live_note);
        }
    }
}
