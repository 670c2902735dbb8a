/*
 * Simulates short-lived sprites that rise from emitters, either as wisps or as flames according to
 * the flame setting at emission. emit_n draws seven random numbers per particle from a 64-bit
 * xorshift state to vary its origin, travel, sway, size, life, phase and frequency. age() advances
 * every particle and drops the expired ones. build() turns each live particle into one sprite quad
 * whose place, size and alpha follow from its age. items keeps no order, since removal swaps the
 * last particle in.
 */
#include "render/particles.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "render/quads.hpp"

namespace render::particles {

namespace {

struct Style {
    float spread;       // share of the key width used horizontally
    float travel_base;  // T0
    float travel_span;  // T1
    float travel;       // TB
    float sway;         // A
    float life;         // LF
    float radius;       // RF
    float frequency;    // H
};

constexpr Style kPlume{1.0f, 0.7f, 0.6f, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f};
constexpr Style kFlame{0.5f, 0.4f, 1.2f, 1.2f, 0.2f, 1.3f, 0.5f, 2.0f};

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

}  // namespace

// Keeps the top 24 bits of the scrambled product and scales them by 2^-24, giving a float in [0,
// 1) in steps a float holds exactly.
float Particles::next_random() {
    std::uint64_t x = rng;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng = x;
    const std::uint64_t out = (x * 0x2545F4914F6CDD1Dull) >> 40;
    return static_cast<float>(out) * 0x1p-24f;
}

void Particles::emit_n(const Emitter& em, std::uint64_t n) {
    const Style& st = flame ? kFlame : kPlume;
    // Velocity 0 gives 0.5 and 127 gives 1.0; the result scales travel and sway.
    const float e = static_cast<float>(em.velocity) / 127.0f * 0.5f + 0.5f;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Once max particles exist, the remaining emissions of this call are dropped.
        if (items.size() >= max) return;
        float u[7];
        for (float& v : u) v = next_random();

        Particle p;
        // u[0] covers the middle spread share of the width: with spread 0.5, u[0] = 0 lands at a
        // quarter of the width.
        p.origin_x = em.x + (st.spread * (u[0] - 0.5f) + 0.5f) * em.width;
        p.origin_y = em.y;
        p.travel = (1.0f + rise_vary * (st.travel_base + st.travel_span * u[1] - 1.0f)) * st.travel *
                   rise * em.height * e;
        // The size of l sets the sway amount and its sign sets the side.
        const float l = 2.0f * u[2] - 1.0f;
        p.sway = (1.0f + curl_vary * (std::fabs(l) - 1.0f)) * st.sway * curl * em.unit * e;
        if (l < 0.0f) p.sway = -p.sway;
        // Size and life vary by up to ±30%, scaled by their vary settings.
        p.radius = size * em.unit * st.radius * (1.0f + size_vary * (0.6f * u[3] - 0.3f));
        p.life = life * st.life * (1.0f + life_vary * (0.6f * u[4] - 0.3f));
        p.phase = u[5] * kTwoPi;
        p.frequency = st.frequency * (1.0f + u[6]);
        p.age = 0.0f;
        p.color = em.color;
        p.flame = flame;
        items.push_back(p);
    }
}

void Particles::age(float dt) {
    std::size_t i = 0;
    while (i < items.size()) {
        items[i].age += dt;
        if (items[i].age >= items[i].life) {
            // The moved particle has not been aged yet; it is examined next in this slot.
            items[i] = items.back();
            items.pop_back();
        } else {
            ++i;
        }
    }
}

void Particles::build(std::vector<quads::Instance>& quads) const {
    // The motion runs on a fixed 0.8-second scale, independent of each particle's life.
    for (const Particle& p : items) {
        const float t = p.age / 0.8f;
        quads::Instance q;
        q.kind = quads::SPRITE;
        if (p.flame) {
            // t^1.2 has slope 1.2 at t = 1, so the linear continuation rises without a kink. The
            // wisp curve below does the same with 1.6, where stretch also reaches its constant
            // 2.6.
            const float h = t <= 1.0f ? std::pow(t, 1.2f) : (t - 1.0f) * 1.2f + 1.0f;
            const float wob = std::sin(t * p.frequency * kTwoPi + p.phase);
            const float flicker = std::sin(p.age * 25.0f + p.phase);
            // Fade stays full until the last 40% of life, then falls linearly to zero and is
            // squared: at 80% of life fade is 0.5 and alpha gets 0.25.
            const float fade = p.life <= 0.0f ? 0.0f : std::min((1.0f - p.age / p.life) / 0.4f, 1.0f);
            const float alpha = fade * fade * (1.0f - 0.4f * (0.5f + 0.5f * flicker)) * p.color[3];
            const float d = 2.0f * p.radius;
            q.pos = {p.origin_x + p.sway * wob - 0.5f * d, p.origin_y - p.travel * h - 0.3f * d};
            q.size = {d, d};
            q.color = {p.color[0], p.color[1], p.color[2], alpha};
            q.shape = {1.0f, 0.0f, 0.0f};  // a flame's spark stays fully white
        } else {
            const float a = p.life <= 0.0f ? 0.0f : 1.0f - p.age / p.life;
            const float c = std::min(t, 1.0f);
            // The sway widens as the wisp rises.
            const float x = p.origin_x + std::sin(p.frequency * kTwoPi * t + p.phase) * (0.7f * c + 0.3f) * p.sway;
            float progress, stretch;
            if (t <= 1.0f) {
                progress = std::pow(t, 1.6f);
                stretch = 1.0f + 1.6f * std::pow(t, 0.6f);
            } else {
                progress = (t - 1.0f) * 1.6f + 1.0f;
                stretch = 2.6f;
            }
            const float fade = std::min(a / 0.4f, 1.0f);
            const float alpha = fade * fade * p.color[3];
            // Width grows from 1.2 radii at birth to 3 radii once t reaches 1.
            const float w = (0.9f * c + 0.6f) * 2.0f * p.radius;
            const float h = stretch * w;
            q.pos = {x - 0.5f * w, p.origin_y - progress * p.travel - 0.3f * h};
            q.size = {w, h};
            q.color = {p.color[0], p.color[1], p.color[2], alpha};
            q.shape = {a, 0.0f, 0.0f};  // the spark whitens less as its life runs out
        }
        quads.push_back(q);
    }
}

}  // namespace render::particles
