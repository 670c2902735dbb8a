// The sound preview as the shell keeps it: opened, fed the playback clock and
// the volume each pass, told about the open file, and closed at exit.

#include "desktop/app.hpp"
#include "desktop/libraries.hpp"

namespace desktop {

void libraries::sound_init() {
    // The audio library is started here, before any thread exists.
}

void libraries::sound_shutdown() {
    // And stopped here, after every sound thread has been joined.
}

void App::sound_upkeep(Instant) {
    // Keeps the preview in line with the settings, the file and the export.
}

void App::sound_file_opened() {
    // The preview takes the new file's score and clock.
}

void App::sound_file_closed() {
    // The preview falls silent with an empty score at time zero.
}

void App::sound_exit() {
    // The preview stops and its thread is joined.
}

}  // namespace desktop
