// The Stream out card: the stream and transparency switches and what the
// running stream reports.

#include <fmt/format.h>

#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {

void stream_out(Ui& ui, View& view) {
    settings::Settings& s = view.settings;
    switch_box(ui, "Send to OBS", s.stream, "Publish frames for OBS. F4.");
    switch_box(ui, "Transparent", s.transparent, "Clear the window to transparent, for a see-through OBS layer.");
    if (!view.stream_status) {
        // The shell opens the stream after the pass that switched it on.
        small(ui, s.stream ? "Starting..." : "The stream is off; nothing is published.");
        return;
    }
    const StreamStatus& status = *view.stream_status;
    small(ui, fmt::format("{}: {}", status.path, status.describe));
    switch (status.receivers) {
        case Receivers::No: small(ui, "No receiver is attached yet."); break;
        case Receivers::Yes: small(ui, "A receiver is attached."); break;
        case Receivers::Unknown: small(ui, fmt::format("{} cannot report whether OBS is receiving.", status.path)); break;
    }
}

}  // namespace desktop::panel
