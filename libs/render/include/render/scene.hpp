#pragma once
// The look of the scene as the renderer sees it, the frame's division into note area,
// keys and pedal bar, and the key under a point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "render/keyboard.hpp"
#include "render/quads.hpp"

namespace timeline {
class Timeline;
struct Note;
}

namespace render::particles {
struct Particles;
}

namespace render::scene {

// Red, green, blue (sRGB-encoded) and straight alpha, each 0..1.
using Color = std::array<float, 4>;

// Settings of one kind of name label (on falling notes, or on keys).
struct LabelStyle {
    float size = 18.0f;    // px at line width 1; glyphs sit on a 7 x 9 grid of size/7 cells
    std::uint8_t ink = 0;  // 0 white with black outline, 1 white, 2 black
    bool show = false;
    bool solfege = false;  // Do, Re, Mi... instead of C, D, E...

    bool operator==(const LabelStyle&) const = default;
};

// One key of a range with its geometry, as yielded by Scene::keys.
struct KeyEntry {
    std::uint8_t key = 0;
    keyboard::KeyShape shape;
};

// The keys of one colour in key_low..key_high, ascending. Cheap to copy; iterate at will.
class KeyRange {
public:
    class iterator {
    public:
        using value_type = KeyEntry;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(unsigned low, unsigned key, unsigned end, bool black);
        KeyEntry operator*() const;
        iterator& operator++();
        iterator operator++(int) { auto copy = *this; ++*this; return copy; }
        bool operator==(const iterator& other) const { return key_ == other.key_; }

    private:
        void skip();
        unsigned low_ = 0, key_ = 0, end_ = 0;
        bool black_ = false;
    };

    KeyRange(unsigned low, unsigned high, bool black) : low_(low), high_(high), black_(black) {}
    iterator begin() const;
    iterator end() const;

private:
    unsigned low_, high_;
    bool black_;
};

// The frame's division, all lengths in pixels (y downwards from the top edge).
struct Layout {
    std::size_t split = 0;          // index of the glow-strip quad in the frame's quad list
    float keyboard_top = 0.0f;      // notes end here
    float keyboard_height = 0.0f;   // height of the white keys
    float keyboard_bottom = 0.0f;   // the pedal bar starts here
    float pedal_bar = 0.0f;
    float key_width = 0.0f;         // one white-key unit
    float pixels_per_second = 0.0f;
    float line_width = 0.0f;        // 1, 1.5 or 2 by output height
    float base = 0.0f;              // bottom edge of the keyboard block

    bool operator==(const Layout&) const = default;
};

// One timeline to draw at its current time.
struct TimelineView {
    double time = 0.0;
    const timeline::Timeline* timeline = nullptr;  // never null when drawn
    bool rising = false;      // live view: window [time - fall, time], notes rise from the keys
    bool live_color = false;  // every note takes the Scene's live_note colour
};

// The frame's ambient values; 0 switches a feature off.
struct Ambient {
    float vignette = 0.0f;           // alpha of the black full-frame vignette quad
    float lane_lines = 0.0f;         // opacity of the octave lines above every C
    float reflection = 0.0f;         // opacity of the reflections under the keyboard
    float reflection_height = 0.0f;  // share of the keyboard height
    float margin = 0.0f;             // empty share of the frame height under the keyboard block

    bool operator==(const Ambient&) const = default;
};

// Per-key instance of the 3-D key pass, 44 bytes, read by the GPU as is.
struct KeyInstance {
    std::array<float, 2> origin{};  // pixels: model x = 0 at the top back edge of the key
    std::array<float, 3> scale{};   // pixels per model millimetre: across, along, up
    float angle = 0.0f;             // tilt down about model x, radians
    Color color{};                  // sRGB-encoded, straight alpha
    std::uint32_t model = 0;        // key model 0..4; groups the instances
};
static_assert(sizeof(KeyInstance) == 44);

struct Scene {
    std::vector<Color> channels;  // never empty; channel c takes entry c mod size
    std::vector<Color> stops;     // pitch colouring; fewer than 2 falls back to channels
    LabelStyle note_labels;
    LabelStyle key_labels;
    float radius = 0.35f;
    float gradient = 0.15f;
    float rim_width = 1.0f;
    float rim_lighten = 0.4f;
    float core = 0.45f;
    bool outlined = false;
    float lip_height = 0.18f;
    float lip_darken = 0.12f;
    float edge_lighten = 0.25f;
    float shadow_width = 2.0f;
    float shadow = 0.5f;
    float flood_height = 0.7f;
    float black_flood_darken = 0.25f;
    float strip_width = 3.0f;
    float strip_reach = 1.5f;
    float saber_haze = 28.0f;
    float saber_wisps = 0.6f;
    bool pedal_lights_keys = false;
    bool modelled = false;
    double fall_seconds = 3.0;
    Color white_key{0.549f, 0.549f, 0.565f, 1.0f};
    Color black_key{0.078f, 0.078f, 0.086f, 1.0f};
    Color glow_strip{1.0f, 1.0f, 1.0f, 0.25f};
    Color pedal_up{0.2f, 0.2f, 0.22f, 0.8f};
    Color pedal_down{1.0f, 0.75f, 0.25f, 1.0f};
    Color live_note{1.0f, 1.0f, 1.0f, 0.9f};
    float keyboard_height = 0.2f;
    float keyboard_offset = 0.0f;
    std::uint8_t key_low = 21;
    std::uint8_t key_high = 108;
    bool show_notes = true;
    bool color_by_pitch = false;

    // The defaults above, with the eight-colour channel palette and its first two
    // entries as the stops.
    Scene();

    bool operator==(const Scene&) const = default;

    // Keys of one colour in key_low..key_high, ascending.
    KeyRange keys(bool black) const { return KeyRange(key_low, key_high, black); }

    // The frame's division for a W x H frame with the ambient margin m (split left 0).
    Layout layout(std::uint32_t width, std::uint32_t height, float margin) const;

    // The key under a frame point; reads keyboard_top, keyboard_height and key_width.
    std::optional<std::uint8_t> pitch_at(const Layout& layout, float x, float y) const;

    // A note's colour: live_note for a live-coloured view, else by pitch along the
    // stops or by channel, darkened by a low velocity.
    Color note_color(bool live, const timeline::Note& note) const;

    // Lays out one frame on the processor: appends its quads in drawing order to
    // `quads` (the caller empties it first), refills `key_instances` (3-D keys), and
    // returns the Layout with `split` the index of the glow-strip quad. Views are
    // drawn in the order given; later views overwrite earlier key states.
    Layout build_with_keys(std::span<const TimelineView> views, std::uint32_t width, std::uint32_t height,
                           const Ambient& ambient, std::vector<quads::Instance>& quads,
                           std::vector<KeyInstance>& key_instances) const;

    // Emits the particles of one view for the time since `previous`, the view's time
    // in the last frame: a burst for every note that began in [previous, now) and a
    // stream from every held note. Nothing after a pause, a backward jump or a step
    // over 0.25 s. Returns the number of notes that burst.
    std::size_t spawn_particles(const TimelineView& view, const Layout& layout, particles::Particles& particles,
                                double previous) const;
};

}  // namespace render::scene
