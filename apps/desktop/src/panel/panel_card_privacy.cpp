// The Privacy card: the usage-data switch, what is recorded and sent, and the
// install id it is sent under.

#include <fmt/format.h>

#include "desktop/files.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"
#include "telemetry/upload.hpp"

namespace desktop::panel {

// Caches the install id read from `folder`. Switching off clears everything, and while on, a fresh
// read is done whenever the cache is due.
const std::optional<std::string>& InstallIdShown::read(const std::filesystem::path& folder, bool upload,
                                                      double seconds, int pass) {
    // A gap in pass numbers means the card was not drawn. For example, last pass 41 and now 42
    // counts as consecutive, but 45 forces a reread.
    const bool drawn_just_before = last_pass_ && *last_pass_ + 1 == pass;
    last_pass_ = pass;
    if (!upload) {
        // Switching off forgets the id; switching on again looks afresh.
        upload_ = false;
        id_.reset();
        read_at_.reset();
        return id_;
    }
    // A reread is due after a gap, on switching on, on the first read, on a new folder, or a
    // second after the last read. Read at 10.0, the cache serves 10.6 and rereads at 11.0.
    const bool due = !drawn_just_before || !upload_ || !read_at_ || folder != folder_ || seconds - *read_at_ >= 1.0;
    upload_ = true;
    if (due) {
        // An empty folder gives no id without touching the disk.
        id_ = folder.empty() ? std::nullopt : telemetry::upload::existing_install_id(folder);
        folder_ = folder;
        read_at_ = seconds;
    }
    return id_;
}

void privacy(Ui& ui, View& view) {
    settings::Settings& s = view.settings;
    switch_box(ui, "Usage data", s.telemetry_upload, "Send usage events.");
    if (!view.log_path) {
        small(ui, "Nothing is sent, and nothing is recorded on this system");
        return;
    }
    const std::string log = files::shown(*view.log_path);
    // A fresh local has no last pass, so every read through it is due.
    InstallIdShown once;  // without the panel's copy the id is read afresh
    InstallIdShown& cache = view.install_id ? *view.install_id : once;
    // The id is looked up in the log file's folder, timed by the toolkit clock and numbered by its
    // frame count.
    const auto& id = cache.read(view.log_path->parent_path(), s.telemetry_upload, ImGui::GetTime(),
                                ImGui::GetFrameCount());
    if (s.telemetry_upload) {
        small(ui, fmt::format("The events in {} are sent with the install id {} when you tick this and at each "
                              "launch. Untick to forget the id.",
                              log, id ? std::string_view(*id) : "not made yet"));
        if (view.upload_notice) small(ui, fmt::format("Last attempt: {}", *view.upload_notice));
    } else {
        small(ui, fmt::format("Nothing is sent. Events are only written to {}", log));
    }
    small(ui, "What is recorded and what is sent: docs/privacy.md");
}

}  // namespace desktop::panel
