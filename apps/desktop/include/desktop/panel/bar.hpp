#pragma once
// The top bar (open, close, export, settings, fullscreen, recording) and the
// transport (play or pause, time, seek bar). Both read only the pass's View,
// so a click shows its effect one pass later.

#include <optional>
#include <string>

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"

namespace desktop::panel {

// The bar row; may flip or set `flags.open`.
std::optional<Action> bar(Ui& ui, const View& view, BarFlags& flags);
// The transport strip's row with the seek bar `seek_width` points wide.
std::optional<Action> transport_bar(Ui& ui, const Transport& transport, float seek_width);
// Play/pause, "m:ss / m:ss" and the seek bar, on the current line.
std::optional<Action> transport_controls(Ui& ui, const Transport& transport, float seek_width);
// "Recording 1:00, 1 note".
std::string recording_line(double seconds, std::uint64_t notes);
// Whole seconds, rounded, negatives and non-numbers as 0, as "m:ss".
std::string clock_text(double seconds);

}  // namespace desktop::panel
