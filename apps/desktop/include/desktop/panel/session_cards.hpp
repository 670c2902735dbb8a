#pragma once
// The bodies of the session column's cards and the lines under them. Each
// draws inside the card frame the column gives it, reads the View, and edits
// the settings (and the panel's typed text) in place.

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"

namespace desktop::panel {

// Audio: whether the open file sounds, through which SoundFont, how loud.
void audio(Ui& ui, View& view);
// Stream out: publishing the window's frames, the transparent clear, and what
// the running stream reports.
void stream_out(Ui& ui, View& view);
// Privacy: the usage-data switch, what is sent and under which install id.
void privacy(Ui& ui, View& view);
// Under the cards: "Reset everything to defaults" (which keeps the recent
// files) and where the settings are saved.
void footer(Ui& ui, View& view);

}  // namespace desktop::panel
