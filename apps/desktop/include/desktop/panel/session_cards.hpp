#pragma once
// The bodies of the session column's cards and the lines under them, each in
// a file of its own (panel_card_<name>.cpp). Each draws inside the card frame
// the column gives it, reads the View, and edits the settings (and the panel's
// typed text) in place; the cards that ask the shell for something return the
// last action they drew, if any.

#include <optional>

#include <optional>

#include "desktop/export_job.hpp"
#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"

namespace desktop::panel {

// What is open, the transport, opening by dialog, typed path or the recent list.
std::optional<Action> file_card(Ui& ui, View& view, Inputs& inputs);
// The built-in and the user's presets, saving the look under a name, refreshing the list.
std::optional<Action> presets_card(Ui& ui, View& view, Inputs& inputs);
// Recording from the live ports and the latency of live notes.
std::optional<Action> live_input_card(Ui& ui, View& view, Inputs& inputs);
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

// Export: the form's rows, then Export (or the running job's bar and Cancel),
// then the last outcome.
std::optional<Action> export_card(Ui& ui, View& view, Inputs& inputs);
// The share of a running export done: the sound while it renders, else the
// frames; 0..1.
double export_fraction(const export_::Progress& progress);

}  // namespace desktop::panel
