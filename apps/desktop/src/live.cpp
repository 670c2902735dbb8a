// Live MIDI input and recording as the shell runs them, and the one place
// where the shell records a usage event.

#include "desktop/app.hpp"

namespace desktop {

void App::record(const telemetry::Event& event) {
    if (log) log->record(event);
}

void App::set_up_live(Instant) {
    // Opens the MIDI client and connects the devices at the first resume.
}

void App::live_step(Instant) {
    // Takes in the live events of this pass and reports the devices once a second.
}

void App::present_samples(bool) {
    // Times each live note-on from its arrival to the frame that first showed it.
}

void App::flash_quad(std::vector<render::quads::Instance>&) {
    // Whitens the first frame after a live note-on when the flash switch is set.
}

void App::recording_action(panel::Action, Instant) {
    // Starting and stopping a recording from the panel.
}

void App::toggle_recording(Instant) {
    // Ctrl+R starts a recording, or stops and writes the running one.
}

void App::live_exit() {
    // Writes a take that is still unsaved and closes the MIDI client.
}

}  // namespace desktop
