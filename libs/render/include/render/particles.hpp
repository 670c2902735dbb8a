#pragma once
// Particles given off at the keyboard's top edge: a burst when a note begins and
// a stream while it is held, in a plume (soft rising wisps) or flame (flickering
// sparks) style. The painter owns one Particles record, ages it every frame,
// spawns through Scene::spawn_particles and appends the sprites after the layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/scene.hpp"

namespace render::quads {
struct Instance;
}

namespace render::particles {

using Color = scene::Color;

struct Particle {
    float origin_x = 0.0f;   // pixels, where it was emitted
    float origin_y = 0.0f;   // pixels, the keyboard's top edge
    float travel = 0.0f;     // pixels risen after 0.8 s
    float sway = 0.0f;       // signed sideways amplitude, pixels
    float phase = 0.0f;      // radians 0..2 pi
    float frequency = 0.0f;  // sway cycles per 0.8 s
    float age = 0.0f;        // seconds since emission
    float life = 0.0f;       // seconds it lives
    float radius = 0.0f;     // pixels
    Color color{};           // the emitting note's colour
    bool flame = false;      // style at emission time
};

// The place and note a batch of particles comes from.
struct Emitter {
    Color color{};
    float x = 0.0f;       // left edge of the note's key, pixels
    float y = 0.0f;       // keyboard top
    float width = 0.0f;   // key width in pixels
    float unit = 0.0f;    // white-key width
    float height = 0.0f;  // height of the note area
    std::uint8_t velocity = 0;
};

struct Particles {
    static constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ull;

    std::vector<Particle> items;
    std::uint64_t rng = kSeed;  // xorshift64* state; never reseeded
    std::size_t max = 65536;    // most particles alive at once

    // Settings a theme writes.
    std::uint32_t count = 30;  // burst of a full-velocity note
    float rate = 100.0f;       // particles per second streamed by a held full-velocity note
    float rise = 0.5f;         // travel as a fraction of the note area's height
    float curl = 0.4f;         // sway in white-key widths
    float size = 0.16f;        // radius in white-key widths
    float life = 0.8f;         // seconds
    float rise_vary = 1.0f;
    float curl_vary = 1.0f;
    float size_vary = 1.0f;
    float life_vary = 1.0f;
    bool flame = false;

    // One generator step: a uniform number in [0, 1) with 24 bits.
    float next_random();

    // Creates up to n particles from one emitter; stops silently at `max`.
    void emit_n(const Emitter& emitter, std::uint64_t n);

    // Ages every particle by dt (even a negative one) and removes those whose age
    // reached their life by moving the last particle into the freed slot.
    void age(float dt);

    // Appends one SPRITE quad per live particle, in list order.
    void build(std::vector<quads::Instance>& quads) const;
};

}  // namespace render::particles
