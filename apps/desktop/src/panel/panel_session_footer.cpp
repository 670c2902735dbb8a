// Under the session cards: the reset of every setting and where they are saved.

#include <fmt/format.h>

#include "desktop/files.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {

void footer(Ui& ui, View& view) {
    settings::Settings& s = view.settings;
    if (button(ui, "Reset everything to defaults")) {
        // Every setting but the recent files. The shell sees the change after
        // the pass: it applies the look, stops the stream, forgets the install
        // id and saves, as after any edit, and saves again over a settings file
        // it could neither read nor move aside.
        std::vector<std::string> recent = std::move(s.recent);
        s = settings::Settings{};
        s.recent = std::move(recent);
        view.reset_everything = true;
    }
    if (view.settings_path && view.saving_held)
        small(ui, fmt::format("Not saved: {} is unreadable and could not be moved aside (see the log); resetting "
                              "everything saves the defaults over it",
                              files::shown(*view.settings_path)));
    else if (view.settings_path)
        small(ui, fmt::format("Saved to {}", files::shown(*view.settings_path)));
    else
        small(ui, "No settings directory on this system; changes last until the app closes");
}

}  // namespace desktop::panel
