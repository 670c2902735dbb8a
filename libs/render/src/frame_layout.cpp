// The frame layout: vignette, lane lines, notes and their labels, key states, and
// the keyboard and light layers drawn after the notes.

#include <algorithm>
#include <array>
#include <cmath>

#include "render/key_layer.hpp"
#include "render/labels.hpp"
#include "render/scene.hpp"
#include "timeline/timeline.hpp"

namespace render::scene {

namespace kb = render::keyboard;
using quads::Instance;

namespace {

using KeyState = KeyLight;

// Working storage of one frame, kept on the stack: nothing here allocates.
struct Frame {
    // Indexed by key number. lit marks keys with a note in the gathered set, together with that
    // note's colour. pressed also requires the note's end to lie after the view's time.
    std::array<KeyState, 128> lit{};
    std::array<KeyState, 128> pressed{};
    // Filled only for key_low..key_high. place rejects notes outside that range before reading an
    // entry.
    std::array<kb::KeyShape, 128> shapes{};
    bool pedal_down = false;
};

// Scales only the colour channels and keeps alpha. For example, darken 0.25 multiplies each
// channel by 0.75.
Color darkened(const Color& c, float darken) {
    const float k = 1.0f - darken;
    return {c[0] * k, c[1] * k, c[2] * k, c[3]};
}

}  // namespace

// The velocity factor below applies in every branch, including live_note.
Color Scene::note_color(bool live, const timeline::Note& note) const {
    Color color;
    if (live) {
        color = live_note;
    } else if (color_by_pitch) {
        // Pitch colouring interpolates linearly along the stops, or along the channel palette when
        // there are fewer than 2 stops. An empty palette gives opaque white.
        const std::vector<Color>& palette = stops.size() >= 2 ? stops : channels;
        const std::size_t n = palette.size();
        if (n == 0) {
            color = {1.0f, 1.0f, 1.0f, 1.0f};
        } else if (n == 1) {
            color = palette[0];
        } else {
            float u = 0.0f;
            // When key_low >= key_high, u stays 0 and every key takes the first entry.
            if (key_low < key_high) {
                u = static_cast<float>(static_cast<int>(note.key) - static_cast<int>(key_low)) /
                    static_cast<float>(key_high - key_low);
                u = std::clamp(u, 0.0f, 1.0f);
            }
            const float l = u * static_cast<float>(n - 1);
            // Clamping i to n - 2 keeps palette[i + 1] in range at the top key. With 3 entries and
            // key 108 in the range 21..108, u = 1 and l = 2, so i = 1 and f = 1, giving exactly
            // palette[2]. Key 64 gives u ≈ 0.494, l ≈ 0.989, i = 0.
            const std::size_t i = std::min(static_cast<std::size_t>(std::floor(l)), n - 2);
            const float f = l - static_cast<float>(i);
            for (int ch = 0; ch < 4; ++ch) {
                color[ch] = palette[i][ch] + f * (palette[i + 1][ch] - palette[i][ch]);
            }
        }
    } else {
        // Assumes channels is non-empty, otherwise the modulo divides by zero.
        color = channels[note.channel % channels.size()];
    }
    // Velocity 127 keeps full brightness, 64 gives about 0.80, and 0 gives 0.6. Alpha is never
    // scaled.
    const float k = static_cast<float>(note.velocity) * 0.4f / 127.0f + 0.6f;
    color[0] *= k;
    color[1] *= k;
    color[2] *= k;
    return color;
}

Layout Scene::build_with_keys(std::span<const TimelineView> views, std::uint32_t width, std::uint32_t height,
                              const Ambient& ambient, std::vector<Instance>& quads,
                              std::vector<KeyInstance>& key_instances) const {
    // Only key_instances is cleared; quads is appended to, so the caller empties it.
    key_instances.clear();
    Layout l = layout(width, height, ambient.margin);
    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    const float kw = l.key_width;
    const float lw = l.line_width;
    const float top = l.keyboard_top;
    const float kbh = l.keyboard_height;
    // Black keys are kBlackLength of the white-key height.
    const float blen = kb::kBlackLength * kbh;

    Frame f;
    // Computed once per frame and shared by note placement.
    for (unsigned p = key_low; p <= key_high; ++p) f.shapes[p] = kb::key_shape(key_low, p);

    // Vignette and lane lines.
    if (ambient.vignette > 0.0f) {
        quads.push_back(Instance{{0.0f, 0.0f}, {W, H}, {0.0f, 0.0f, 0.0f, ambient.vignette},
                                 quads::VIGNETTE | quads::NO_BLOOM, {}});
    }
    if (ambient.lane_lines > 0.0f) {
        for (const KeyEntry& k : keys(false)) {
            if (k.key % 12 != 0) continue;
            // Lane lines stand over every C, centred on its left edge and running from the frame
            // top to the keyboard. The x clamp keeps a line at the left frame edge from starting
            // off-screen.
            quads.push_back(Instance{{std::max(k.shape.x * kw - 0.5f * lw, 0.0f), 0.0f},
                                     {lw, top},
                                     {1.0f, 1.0f, 1.0f, ambient.lane_lines},
                                     quads::NO_BLOOM,
                                     {}});
        }
    }

    // Geometry of one note of a view, or nothing when it is not drawn.
    struct NoteQuad {
        float x, y, w, h;
        float top;
        double near;
    };
    const double fall = fall_seconds;
    const float pps = l.pixels_per_second;
    // In a falling view, near is the time until the note starts and far the time until it ends,
    // both measured above the keyboard top. For example, with top 800 and 200 px/s, a note
    // starting 1 s ahead and ending 1.5 s ahead gets bottom 600 and y 500. A started note has near
    // < 0, so its bottom stays at the keyboard top. y is clamped to the frame top and to at least
    // 2 px above bottom. The 1.5 px inset on each side narrows the quad by 3 px.
    auto place = [&](const TimelineView& view, const timeline::Note& note) -> std::optional<NoteQuad> {
        const double t = view.time;
        if (note.key < key_low || note.key > key_high) return std::nullopt;
        // A falling view drops notes already ended, and a rising view drops notes not yet started.
        if (!view.rising && t >= note.end) return std::nullopt;
        if (view.rising && note.start >= t) return std::nullopt;
        const double near = view.rising ? t - note.end : note.start - t;
        const double far = view.rising ? t - note.start : note.end - t;
        const kb::KeyShape& shape = f.shapes[note.key];
        const float x = shape.x * kw + 1.5f;
        const float w = (shape.black ? kb::kBlackWidth * kw : kw) - 3.0f;
        const float bottom = top - static_cast<float>(std::max(near, 0.0)) * pps;
        const float note_top = top - static_cast<float>(far) * pps;
        const float y = std::min(std::max(note_top, 0.0f), bottom - 2.0f);
        return NoteQuad{x, y, w, bottom - y, note_top, near};
    };

    for (const TimelineView& view : views) {
        const timeline::Timeline& tl = *view.timeline;
        const double t = view.time;
        // Rising views look back over [t - fall, t]; falling views look ahead over [t, t + fall].
        const double from = view.rising ? t - fall : t;
        const double to = view.rising ? t : t + fall;
        if (show_notes) {
            for (const timeline::Note& note : tl.overlapping(from, to)) {
                const auto q = place(view, note);
                if (!q) continue;
                std::uint32_t kind = quads::ROUNDED | quads::RIM | quads::GRADIENT;
                // FLAT_TOP marks a note cut by the frame top, and FLAT_BOTTOM marks a note whose
                // near edge has reached the keyboard. glow is 1 only while the note sounds at t.
                if (q->top < 0.0f) kind |= quads::FLAT_TOP;
                if (q->near < 0.0) kind |= quads::FLAT_BOTTOM;
                if (outlined) kind |= quads::OUTLINE;
                const float glow = (note.start <= t && t < note.end) ? 1.0f : 0.0f;
                quads.push_back(Instance{{q->x, q->y},
                                         {q->w, q->h},
                                         note_color(view.live_color, note),
                                         kind,
                                         {q->w * radius, rim_width * lw, glow}});
            }
            // Labels are added in a second loop after all of this view's note quads, so no note of
            // the view covers a label. `!(q->w > 0)` also skips a NaN width.
            const float size = note_labels.size * lw;
            if (note_labels.show && size > 0.0f) {
                for (const timeline::Note& note : tl.overlapping(from, to)) {
                    const auto q = place(view, note);
                    if (!q || !(q->w > 0.0f)) continue;
                    labels::append(quads, labels::glyphs(note.key, note_labels.solfege), size, q->w,
                                   q->x + q->w / 2.0f, q->y + q->h / 2.0f, note_labels.ink);
                }
            }
        }
        // Key states: a later note, in this view or a later one, replaces the colour.
        const auto gather = [&](const timeline::NoteSeq& notes) {
            for (const timeline::Note& note : notes) {
                const Color c = note_color(view.live_color, note);
                f.lit[note.key] = KeyState{true, c};
                if (note.end > t) f.pressed[note.key] = KeyState{true, c};
            }
        };
        gather(pedal_lights_keys ? tl.sounding_at(t) : tl.active_at(t));
        // The pedal bar shows down if any view has the pedal down at its time.
        if (tl.pedal_down_at(t)) f.pedal_down = true;
    }

    // The keyboard: three passes of flat quads (white keys, black-key shadows, black
    // keys), or one 3-D model instance per key grouped by model.
    if (!modelled) {
        // A lit white key moves down by one line width and loses the same height, so its bottom
        // edge stays at the keyboard bottom. Its opaque flood covers the top flood_height share of
        // the key.
        for (const KeyEntry& k : keys(false)) {
            const KeyState& lit = f.lit[k.key];
            const float d = lit.on ? lw : 0.0f;
            const float x = k.shape.x * kw + 0.5f;
            quads.push_back(Instance{{x, top + d}, {kw - 1.0f, kbh - d}, white_key, quads::NO_BLOOM | quads::LIP, {}});
            if (lit.on) {
                quads.push_back(Instance{{x, top + d},
                                         {kw - 1.0f, kbh * flood_height},
                                         {lit.color[0], lit.color[1], lit.color[2], 1.0f},
                                         quads::NO_BLOOM | quads::FADE,
                                         {}});
            }
        }
        // Black-key shadows are drawn after every white key and before any black key, so they fall
        // on white keys only. Each shadow extends s px on both sides and below.
        const float s = shadow_width * lw;
        for (const KeyEntry& k : keys(true)) {
            quads.push_back(Instance{{k.shape.x * kw - s, top},
                                     {kb::kBlackWidth * kw + 2.0f * s, blen + s},
                                     {0.0f, 0.0f, 0.0f, shadow},
                                     quads::ROUNDED | quads::NO_BLOOM | quads::SOFT,
                                     {s, s, 0.0f}});
        }
        for (const KeyEntry& k : keys(true)) {
            const KeyState& lit = f.lit[k.key];
            const float d = lit.on ? lw : 0.0f;
            const float x = k.shape.x * kw + 0.5f;
            quads.push_back(Instance{{x, top + d},
                                     {kb::kBlackWidth * kw - 1.0f, blen - d},
                                     black_key,
                                     quads::NO_BLOOM | quads::EDGE,
                                     {0.0f, lw, 0.0f}});
            if (lit.on) {
                // Floods on black keys are darkened by black_flood_darken; their reflections below
                // use the same colour.
                const Color c = darkened(lit.color, black_flood_darken);
                quads.push_back(Instance{{x, top + d},
                                         {kb::kBlackWidth * kw - 1.0f, blen * flood_height},
                                         {c[0], c[1], c[2], 1.0f},
                                         quads::NO_BLOOM | quads::FADE,
                                         {}});
            }
        }
    } else {
        // In this branch no flat key quads are added; the keys come only as model instances.
        append_modelled_keys(*this, l, f.lit, key_instances);
    }

    // Key names; they stay put when a key sinks.
    const float key_label_size = key_labels.size * lw;
    auto append_key_names = [&] {
        if (!key_labels.show || key_label_size <= 0.0f) return;
        for (bool black : {false, true}) {
            for (const KeyEntry& k : keys(black)) {
                // Each name is centred in its key's span, and the available width is never below 1
                // px.
                const float available = std::max(k.shape.width * kw - 1.0f, 1.0f);
                const float length = black ? blen : kbh;
                labels::append(quads, labels::glyphs(k.key, key_labels.solfege), key_label_size, available,
                               k.shape.x * kw + 0.5f + available / 2.0f, top + length / 2.0f, key_labels.ink);
            }
        }
    };
    // Over flat keys the names lie under the strip. The 3-D keys are drawn after
    // every quad before the split and are opaque, so there the names follow the
    // strip, or they would never show.
    if (!modelled) append_key_names();

    // The glow strip: the split between the quads under the 3-D keys and those over them.
    const float haze = saber_haze * lw;
    const float strip = strip_width * lw;
    // Quads before this index lie under the 3-D keys and the rest over them. This is the only
    // place split is set.
    l.split = quads.size();
    // The strip reaches haze px above the keyboard top and strip px below it.
    quads.push_back(Instance{{0.0f, top - haze}, {W, haze + strip}, glow_strip, quads::SABER, {}});
    if (modelled) append_key_names();

    // Light beams over held keys.
    const float reach = strip_reach * kw;
    for (bool black : {false, true}) {
        for (const KeyEntry& k : keys(black)) {
            const KeyState& pressed = f.pressed[k.key];
            if (!pressed.on) continue;
            // Each held key gets a beam over the strip, widened by reach on both sides.
            quads.push_back(Instance{{k.shape.x * kw - reach, top - haze},
                                     {k.shape.width * kw + 2.0f * reach, haze + strip},
                                     {pressed.color[0], pressed.color[1], pressed.color[2], 1.0f},
                                     quads::SABER | quads::FALLOFF,
                                     {0.0f, reach, 0.0f}});
        }
    }

    // The pedal bar.
    quads.push_back(Instance{{0.0f, l.keyboard_bottom}, {W, l.pedal_bar}, f.pedal_down ? pedal_down : pedal_up,
                             quads::NO_BLOOM, {}});

    // Reflections of lit keys, then a second, fainter one of held keys.
    const float r = ambient.reflection;
    if (r > 0.0f) {
        // Reflections start at the bottom of the keyboard block and are rh tall. A lit key's
        // reflection is half a key wider on each side. The held-key pass uses the beam width and
        // half the opacity, r / 2.
        const float rh = ambient.reflection_height * kbh;
        const std::uint32_t kind = quads::NO_BLOOM | quads::FADE | quads::FALLOFF;
        for (bool black : {false, true}) {
            for (const KeyEntry& k : keys(black)) {
                const KeyState& lit = f.lit[k.key];
                if (!lit.on) continue;
                const Color c = black ? darkened(lit.color, black_flood_darken) : lit.color;
                quads.push_back(Instance{{k.shape.x * kw - kw / 2.0f, l.base},
                                         {k.shape.width * kw + kw, rh},
                                         {c[0], c[1], c[2], r},
                                         kind,
                                         {0.0f, kw / 2.0f, 0.0f}});
            }
        }
        for (bool black : {false, true}) {
            for (const KeyEntry& k : keys(black)) {
                const KeyState& pressed = f.pressed[k.key];
                if (!pressed.on) continue;
                quads.push_back(Instance{{k.shape.x * kw - reach, l.base},
                                         {k.shape.width * kw + 2.0f * reach, rh},
                                         {pressed.color[0], pressed.color[1], pressed.color[2], r / 2.0f},
                                         kind,
                                         {0.0f, reach, 0.0f}});
            }
        }
    }
    return l;
}

}  // namespace render::scene
