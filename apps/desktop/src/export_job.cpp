// The shell's side of a video export: the export step of the pass, the
// command-line export, the export actions and dialogs, and the export's say in
// opening and closing files and in the loop exit.

#include "desktop/app.hpp"

namespace desktop {

void App::export_step(EventLoop&) {
    // Renders export frames until the window frame is due, even while the loop exits.
}

void App::start_cli_export(Instant) {
    // Starts the export the command line asked for.
}

void App::export_action(panel::Action, Instant) {
    // Choosing the video and the audio, starting and cancelling an export.
}

bool App::export_refuses_open(const std::filesystem::path&) {
    // A running export keeps its file: opening another one is refused.
    return false;
}

bool App::export_refuses_close() {
    // A running export keeps its file: closing it is refused.
    return false;
}

void App::export_file_changed() {
    // A new or closed file makes the last export's outcome stale.
}

void App::export_dialog_answered(files::DialogPurpose, std::optional<std::filesystem::path>, Instant) {
    // The save-video and choose-audio dialogs answer into the export form.
}

void App::export_exit() {
    // A running export is finished with what was rendered, or cancelled.
}

}  // namespace desktop
