// Which notes of a timeline view give off particles in a frame, and how many.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <timeline/timeline.hpp>

#include "render/keyboard.hpp"
#include "render/particles.hpp"
#include "render/scene.hpp"

namespace render::scene {

namespace {

std::uint64_t particle_count(float n) {
    // Halves away from zero, limited to an unsigned 32-bit count; NaN gives none.
    const float r = std::round(n);
    if (!(r > 0.0f)) return 0;
    // 4294967295.0f rounds to 2^32 as a float, so any count from 2^32 upward clamps to the 32-bit
    // maximum.
    return r >= 4294967295.0f ? 4294967295ull : static_cast<std::uint64_t>(r);
}

// The emitter spans the key's horizontal extent at the top of the keyboard, narrower for black
// keys, with the whole fall area above as its height.
particles::Emitter emitter(const Scene& scene, const TimelineView& view, const Layout& layout,
                           const timeline::Note& note) {
    const keyboard::KeyShape shape = keyboard::key_shape(scene.key_low, note.key);
    particles::Emitter e;
    e.color = scene.note_color(view.live_color, note);
    e.x = shape.x * layout.key_width;
    e.y = layout.keyboard_top;
    e.width = shape.black ? keyboard::kBlackWidth * layout.key_width : layout.key_width;
    e.unit = layout.key_width;
    e.height = layout.keyboard_top;
    e.velocity = note.velocity;
    return e;
}

}  // namespace

// Runs two passes: a one-off burst for each note that starts in [previous, now), then a steady
// trickle from each held note that grows with the elapsed time. Returns the number of bursts.
std::size_t Scene::spawn_particles(const TimelineView& view, const Layout& layout, particles::Particles& particles,
                                   double previous) const {
    const double now = view.time;
    // Seeking, pausing, jumping backwards or a stall longer than a quarter second
    // produce no particles.
    if (!(previous < now && now - previous <= 0.25)) return 0;
    const timeline::Timeline& tl = *view.timeline;
    auto in_range = [&](const timeline::Note& n) { return n.key >= key_low && n.key <= key_high; };

    // Flame mode emits 80% of the normal burst size and rate.
    const float burst = particles.flame ? static_cast<float>(particles.count) * 0.8f
                                        : static_cast<float>(particles.count);
    std::size_t bursts = 0;
    for (const timeline::Note& note : tl.overlapping(previous, now)) {
        // overlapping also returns notes that started earlier. Only a start inside [previous, now)
        // counts, so consecutive frames burst each note once.
        if (note.start < previous || note.start >= now || !in_range(note)) continue;
        const particles::Emitter e = emitter(*this, view, layout, note);
        // Velocity scales the burst from a third to all of it: velocity 64 with count 100 gives
        // about 0.669 * 100, so 67 particles.
        const float share = static_cast<float>(note.velocity) / 127.0f * 0.66666663f + 0.33333334f;
        particles.emit_n(e, particle_count(share * burst));
        ++bursts;
    }

    const float d = std::max(static_cast<float>(now - previous), 0.0f);
    const float rate = particles.flame ? particles.rate * 0.8f : particles.rate;
    for (const timeline::Note& note : tl.active_at(now)) {
        if (!in_range(note)) continue;
        const particles::Emitter e = emitter(*this, view, layout, note);
        // g is the expected particle count for this frame. Its whole part is always emitted, plus
        // one more when the fraction beats the random draw, so g = 2.3 gives 2 or 3.
        const float g = (static_cast<float>(note.velocity) / 127.0f * 0.5f + 0.5f) * rate * d;
        const float u = particles.next_random();
        const float whole = std::floor(g);
        particles.emit_n(e, particle_count(whole) + (g - whole > u ? 1 : 0));
    }
    return bursts;
}

}  // namespace render::scene
