#include "render/particles.hpp"

#include <gtest/gtest.h>

using render::particles::Emitter;
using render::particles::Particle;
using render::particles::Particles;

namespace {

Emitter white_key_emitter(std::uint8_t velocity = 127) {
    Emitter e;
    e.color = {0.5f, 0.25f, 1.0f, 0.8f};
    e.x = 100.0f;
    e.y = 500.0f;
    e.width = 20.0f;
    e.unit = 20.0f;
    e.height = 500.0f;
    e.velocity = velocity;
    return e;
}

}  // namespace

TEST(Particles, GeneratorFollowsXorshiftStarFromTheFixedSeed) {
    // Reference values from an independent 64-bit evaluation of the generator.
    Particles p;
    const float expected[] = {0.052790820598602295f, 0.33112025260925293f, 0.6573173403739929f,
                              0.48996037244796753f, 0.5658086538314819f, 0.6168031096458435f,
                              0.8335914611816406f};
    for (float v : expected) EXPECT_EQ(p.next_random(), v);
    for (int i = 0; i < 7; ++i) p.next_random();
    EXPECT_EQ(p.rng, 0xf10ddc821b9ed161ull);
}

TEST(Particles, PlumeParticleFromTheFirstSevenNumbers) {
    Particles p;
    p.emit_n(white_key_emitter(), 1);
    ASSERT_EQ(p.items.size(), 1u);
    const Particle& q = p.items[0];
    EXPECT_FLOAT_EQ(q.origin_x, 101.05581641f);
    EXPECT_EQ(q.origin_y, 500.0f);
    EXPECT_FLOAT_EQ(q.travel, 224.66803789f);
    EXPECT_FLOAT_EQ(q.sway, 2.51707745f);
    EXPECT_FLOAT_EQ(q.radius, 3.18072392f);
    EXPECT_FLOAT_EQ(q.life, 0.83158815f);
    EXPECT_FLOAT_EQ(q.phase, 3.87548824f);
    EXPECT_FLOAT_EQ(q.frequency, 0.91679573f);
    EXPECT_EQ(q.age, 0.0f);
    EXPECT_EQ(q.color, white_key_emitter().color);
    EXPECT_FALSE(q.flame);
    Particles seven_steps;
    for (int i = 0; i < 7; ++i) seven_steps.next_random();
    EXPECT_EQ(p.rng, seven_steps.rng);
}

TEST(Particles, FlameStyleNarrowsSpreadAndKeepsItsStyle) {
    Particles p;
    p.flame = true;
    p.emit_n(white_key_emitter(0), 200);
    p.flame = false;  // a theme switching style leaves existing particles alone
    for (const Particle& q : p.items) {
        EXPECT_TRUE(q.flame);
        // Half the key width, centred: 105..115.
        EXPECT_GE(q.origin_x, 105.0f);
        EXPECT_LT(q.origin_x, 115.0f);
        // Velocity 0 halves the energy; flame travel is (1 + 0.4 + 1.2u - 1) * 1.2 * 0.5 * 500 * 0.5.
        EXPECT_GE(q.travel, 0.4f * 1.2f * 0.5f * 500.0f * 0.5f - 1e-3f);
        EXPECT_LE(q.travel, 1.6f * 1.2f * 0.5f * 500.0f * 0.5f + 1e-3f);
        EXPECT_LE(std::abs(q.sway), 0.2f * 0.4f * 20.0f * 0.5f + 1e-4f);
        EXPECT_GE(q.frequency, 2.0f);
        EXPECT_LT(q.frequency, 4.0f);
    }
    // Both signs of sway appear.
    bool left = false, right = false;
    for (const Particle& q : p.items) (q.sway < 0 ? left : right) = true;
    EXPECT_TRUE(left && right);
}

TEST(Particles, CapStopsEmissionWithoutDrawingNumbers) {
    Particles p;
    p.max = 3;
    p.emit_n(white_key_emitter(), 2);
    const auto state = p.rng;
    p.emit_n(white_key_emitter(), 5);
    EXPECT_EQ(p.items.size(), 3u);
    Particles ref;
    for (int i = 0; i < 21; ++i) ref.next_random();
    EXPECT_EQ(p.rng, ref.rng);
    EXPECT_NE(p.rng, state);
    p.emit_n(white_key_emitter(), 1);
    EXPECT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.rng, ref.rng);
}

TEST(Particles, AgeingRemovesBySwappingWithTheLast) {
    Particles p;
    for (float life : {0.5f, 2.0f, 3.0f, 0.25f, 4.0f}) {
        Particle q;
        q.life = life;
        q.radius = life;  // tag
        p.items.push_back(q);
    }
    p.age(0.5f);
    // Slot 0 (life 0.5) dies and takes the last (4.0); slot 3 (0.25) dies and is the end.
    ASSERT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.items[0].radius, 4.0f);
    EXPECT_EQ(p.items[1].radius, 2.0f);
    EXPECT_EQ(p.items[2].radius, 3.0f);
    for (const Particle& q : p.items) EXPECT_EQ(q.age, 0.5f);  // the moved one aged exactly once

    // A negative dt ages backwards; nothing dies.
    p.age(-1.0f);
    EXPECT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.items[0].age, -0.5f);

    // Age equal to life removes.
    p.age(2.5f);
    ASSERT_EQ(p.items.size(), 2u);
}
