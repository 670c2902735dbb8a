// The Audio card: the play switch, the SoundFont path and the volume.

#include <fmt/format.h>

#include <cmath>

#include "base/text.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {
namespace {

constexpr double kVolume = 0.5;  // the default volume

}  // namespace

void audio(Ui& ui, View& view) {
    settings::Settings& s = view.settings;
    switch_box(ui, "Play", s.audio, "Play a loaded file through a SoundFont.");
    row(ui, "Font file", "Path to an .sf2 file. Empty uses the bundled piano.",
        [&] { text_field(ui, "##soundfont", s.soundfont, 220.0f); });
    row(ui, "Volume", "Playback loudness.", [&] {
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        // Shown in percent; written back only when moved, so a stored volume
        // with more digits than the slider shows stays as it is.
        const SliderSpec spec{.min = 0.0, .max = 100.0, .suffix = " %"};
        if (auto shown = slider(ui, "##volume", s.volume * 100.0, spec)) s.volume = *shown / 100.0;
        const bool differs = std::fabs(s.volume - kVolume) > 0.000001;
        if (reset_button(ui, differs, fmt::format("Reset to {:.0f} %", kVolume * 100.0))) s.volume = kVolume;
    });
    if (view.audio_notice)
        small(ui, *view.audio_notice);
    else if (!base::text::trim(s.soundfont).empty())
        small(ui, "");
    else if (view.sound_name)
        small(ui,
              "Empty means the bundled GeneralUser GS piano. Set the path of an .sf2 file to play and export with "
              "another font.");
    else  // no font named and none found near the program
        small(ui,
              "No SoundFont was found, so nothing sounds. Set the path of an .sf2 file to play and export with it.");
}

}  // namespace desktop::panel
