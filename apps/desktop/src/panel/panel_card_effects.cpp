// The Effects, Ambient and Colours cards: particles and bloom with their
// switches, the ambient light, and the palette with its fade stops.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "desktop/panel/look_cards.hpp"
#include "desktop/panel/widgets.hpp"
#include "desktop/settings.hpp"

namespace desktop::panel {
namespace {

float glow_of(float threshold) { return (1.0f - threshold) * 100.0f; }

// The slider works in glow percent while threshold stays the stored value. The reset button
// appears only when the threshold differs from base by more than 0.0001.
void glow_row(Ui& ui, float& threshold, float base) {
    row(ui, "Glow", "How much of the picture glows.", [&] {
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        const SliderSpec spec{0.0, 100.0, 0, " %"};
        if (auto v = slider(ui, "##glow", glow_of(threshold), spec)) {
            // Turns the percentage back into a threshold, so 30 % stores 0.7. The clamp keeps the
            // stored value within 0 to 1.
            threshold = std::clamp(1.0f - static_cast<float>(*v) / 100.0f, 0.0f, 1.0f);
        }
        if (reset_button(ui, std::fabs(threshold - base) > 0.0001f, glow_reset_text(base))) threshold = base;
    });
}

// The slider runs from 0 to 2000, and its result is cast back to the unsigned count it edits.
void burst_row(Ui& ui, std::uint32_t& count, std::uint32_t base) {
    row(ui, "Burst", "How many particles spawn at the strike.", [&] {
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        const SliderSpec spec{0.0, 2000.0, 0, {}, true};
        if (auto v = slider(ui, "##count", count, spec)) count = static_cast<std::uint32_t>(*v);
        // The reset is offered only on an exact mismatch, since counts are whole numbers.
        if (reset_button(ui, count != base, fmt::format("Reset to {}", base))) count = base;
    });
}

// The colour the i-th entry of a list resets to: base's, else its own (no mark).
const themes::rgba::Rgba& base_entry(const std::vector<themes::rgba::Rgba>& base, std::size_t i,
                                     const themes::rgba::Rgba& own) {
    return i < base.size() ? base[i] : own;
}

}  // namespace

// Built from the same glow_of as the slider, so the label matches what the slider shows: a base of
// 0.5 reads "Reset to 50 %".
std::string glow_reset_text(float base_threshold) {
    return fmt::format("Reset to {} %", static_cast<double>(glow_of(base_threshold)));
}

// Each slider row takes the live value from settings.theme and its reset target from base, so base
// decides every reset in the card.
void effects(Ui& ui, desktop::settings::Settings& settings, const themes::Theme& base) {
    static constexpr std::array<const char*, 2> kStyles = {"Plume", "Flame"};
    themes::Particles& p = settings.theme.particles;
    const themes::Particles& b = base.particles;
    switch_box(ui, "Particles", settings.particles, "Particles on or off. F2.");
    {
        // Enabled lasts until the closing brace, so only the particle rows grey out when Particles
        // is off, and the Bloom switch below stays usable.
        Enabled enabled(settings.particles);
        combo_row(ui, "Style", "The particle picture.", "particle_style", p.style, b.style, kStyles);
        burst_row(ui, p.count, b.count);
        slider_row(ui, "Amount", "Particles per second while a note is held.", p.rate, b.rate, 0, 4000, 0, "");
        slider_row(ui, "Rise", "How far a particle travels. A longer rise moves faster. Life does not change this.",
                   p.rise, b.rise, 0, 1, 2, "");
        vary_row(ui, "rise_vary", p.rise_vary,
                 "How far each particle's rise wanders from the slider. 0% keeps the slider. 100% is the full spread.",
                 b.rise_vary);
        slider_row(ui, "Emitter", "How wide the particles spread, in key widths.", p.curl, b.curl, 0, 2, 2, "");
        vary_row(ui, "curl_vary", p.curl_vary,
                 "How far each particle's spread wanders from the slider. 0% keeps the slider. 100% is the full "
                 "spread.",
                 b.curl_vary);
        slider_row(ui, "Size", "Particle size in key widths.", p.size, b.size, 0.02f, 1, 2, "");
        vary_row(ui, "size_vary", p.size_vary,
                 "How far each particle's size wanders from the slider. 0% keeps the slider. 100% is the full spread.",
                 b.size_vary);
        slider_row(ui, "Life", "How long the particle simulation runs, in seconds. It does not change speed.", p.life,
                   b.life, 0.2f, 3, 2, " s");
        vary_row(ui, "life_vary", p.life_vary,
                 "How far each particle's duration wanders from the slider. It does not change speed. 0% keeps the "
                 "slider. 100% is the full spread.",
                 b.life_vary);
    }
    space(ui, 4);
    switch_box(ui, "Bloom", settings.bloom, "Bloom on or off. F3.");
    {
        // Only Glow and Strength follow the Bloom switch. The Frame time switch after the block is
        // never disabled.
        Enabled enabled(settings.bloom);
        glow_row(ui, settings.theme.bloom.threshold, base.bloom.threshold);
        slider_row(ui, "Strength", "How strong the glow is.", settings.theme.bloom.strength, base.bloom.strength, 0, 3,
                   2, "");
    }
    space(ui, 4);
    switch_box(ui, "Frame time", settings.hud, "The frame-time readout. F1.");
}

// Vignette and markings stay editable while either target is on. The reflection and margin rows
// follow in_export alone.
void ambient(Ui& ui, themes::Ambient& a, const themes::Ambient& b) {
    checkbox_row(ui, "Export", a.in_export, b.in_export, "Draw the vignette and the octave markings into an export.");
    checkbox_row(ui, "Window", a.in_window, b.in_window, "Draw them in the window. Off for a transparent OBS layer.");
    {
        Enabled enabled(a.in_export || a.in_window);
        slider_row(ui, "Vignette", "Darker toward the corners.", a.vignette, b.vignette, 0, 1, 2, "");
        slider_row(ui, "Octave markings", "A line at every C, from the top of the picture to the keyboard.",
                   a.lane_lines, b.lane_lines, 0, 1, 2, "");
    }
    // No inner block here, so this Enabled holds until the function returns and covers the three
    // export-only rows.
    Enabled enabled(a.in_export);
    slider_row(ui, "Reflection", "A reflection of the keys. Export only.", a.reflection, b.reflection, 0, 1, 2, "");
    slider_row(ui, "Height", "Reflection height as a fraction of the key height.", a.reflection_height,
               b.reflection_height, 0, 1, 2, "");
    slider_row(ui, "Margin", "Empty space under the keys in an export.", a.margin, b.margin, 0, 0.3f, 2, "");
}

void colours(Ui& ui, themes::Colors& c, const themes::Colors& b) {
    using themes::rgba::Rgba;
    // Each entry pairs its text with a member pointer, so one loop edits the field in c and resets
    // it to the same field in b.
    const struct {
        const char* label;
        const char* hover;
        Rgba themes::Colors::*colour;
    } entries[] = {
        {"Background", "The colour behind everything.", &themes::Colors::background},
        {"White keys", "The white keys.", &themes::Colors::white_key},
        {"Black keys", "The black keys.", &themes::Colors::black_key},
        {"Saber", "The saber on a sounding key.", &themes::Colors::glow_strip},
        {"Pedal up", "The pedal when it is up.", &themes::Colors::pedal_up},
        {"Pedal down", "The pedal when it is down.", &themes::Colors::pedal_down},
        {"Live", "The colour of notes you play over a loaded file.", &themes::Colors::live_note},
    };
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ui.pt(8, 4));  // 16 x 8 between cells
    if (ImGui::BeginTable("swatches", 2, ImGuiTableFlags_SizingFixedFit)) {
        for (const auto& e : entries) {
            ImGui::TableNextColumn();
            ImGui::BeginGroup();
            // The label doubles as the swatch's ID, so the seven labels must stay distinct.
            swatch(ui, e.label, c.*e.colour, b.*e.colour);
            ImGui::SameLine();
            ImGui::TextUnformatted(e.label);
            ui.report("text", e.label, e.hover);
            hover_text(e.hover);
            ImGui::EndGroup();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    space(ui, 4);

    const char* channel_hover = "One colour per MIDI channel. A file with one channel uses the first.";
    ImGui::TextUnformatted("Channel");
    ui.report("text", "Channel", channel_hover);
    hover_text(channel_hover);
    // The swatches flow onto further lines when the card is narrow.
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    float last_width = 0;
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
        ImGui::SameLine();
        // The wrap test uses the width of the previous swatch, which assumes all swatches are
        // alike. With last_width at 0, the first swatch always stays on the "Channel" line.
        if (ImGui::GetCursorScreenPos().x + last_width > right) ImGui::NewLine();
        ImGui::BeginGroup();
        // A channel beyond the length of base's list resets to its own colour.
        swatch(ui, "channel", static_cast<int>(i), c.channels[i], base_entry(b.channels, i, c.channels[i]));
        ImGui::EndGroup();
        last_width = ImGui::GetItemRectSize().x;
    }

    checkbox_row(ui, "Gradient", c.gradient, b.gradient,
                 "Fade note colour from the lowest key to the highest through the colours below. Off keeps the "
                 "per-channel colours. Notes you play live stay the live colour.");
    // The stop editor only shows, and only repairs stops, while the gradient is on.
    if (!c.gradient) return;
    // A fade needs two stops. A shorter list is replaced by base's stops when base has at least
    // two, and by the defaults otherwise.
    if (c.stops.size() < 2) c.stops = b.stops.size() >= 2 ? b.stops : themes::Colors::default_stops();
    // Clamping only affects the value the slider shows. Stops beyond 8 stay until the slider is
    // moved.
    const int count = std::clamp(static_cast<int>(c.stops.size()), 2, 8);
    row(ui, "Colours", "How many colours the fade uses, from 2 to 8.", [&] {
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        const SliderSpec spec{2.0, 8.0, 0, {}, true};
        if (auto v = slider(ui, "##count", count, spec)) {
            // Resizing keeps the existing stops: growing repeats the last colour, and shrinking
            // drops stops from the end. White is used only if the list is empty.
            const Rgba fill = c.stops.empty() ? Rgba{1.0f, 1.0f, 1.0f, 1.0f} : c.stops.back();
            c.stops.resize(static_cast<std::size_t>(*v), fill);
        }
    });
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
        const std::string label = fmt::format("Colour {}", i + 1);
        row(ui, label.c_str(), "A colour in the fade, from the lowest key to the highest.", [&] {
            // Each stop's index serves as its swatch ID, so rows with the same "stop" label stay
            // separate.
            swatch(ui, "stop", static_cast<int>(i), c.stops[i], base_entry(b.stops, i, c.stops[i]));
        });
    }
}

// Compares only the theme's particles and bloom. The on/off switches for particles, bloom and
// frame time live in Settings, so they neither mark the card modified nor get reset.
bool effects_modified(const themes::Theme& theme, const themes::Theme& base) {
    return theme.particles != base.particles || theme.bloom != base.bloom;
}

void effects_reset(themes::Theme& theme, const themes::Theme& base) {
    theme.particles = base.particles;
    theme.bloom = base.bloom;
}

// Each card compares and resets exactly the part of the theme it edits, against base.
bool ambient_modified(const themes::Theme& theme, const themes::Theme& base) { return theme.ambient != base.ambient; }
void ambient_reset(themes::Theme& theme, const themes::Theme& base) { theme.ambient = base.ambient; }
bool colours_modified(const themes::Theme& theme, const themes::Theme& base) { return theme.colors != base.colors; }
void colours_reset(themes::Theme& theme, const themes::Theme& base) { theme.colors = base.colors; }

}  // namespace desktop::panel
