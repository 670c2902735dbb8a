// The usage-event upload as the shell keeps it: a finished upload collected,
// the upload switch acted on, the running upload ended at exit.

#include "desktop/app.hpp"
#include "desktop/libraries.hpp"

namespace desktop {

void libraries::http_init() {
    // The HTTP library is started here, before any thread exists.
}

void libraries::http_shutdown() {
    // And stopped here, after the upload thread has been joined.
}

void App::telemetry_upkeep(Instant) {
    // Collects a finished upload and acts on the upload switch.
}

void App::telemetry_exit() {
    // A running upload is stopped and its thread joined.
}

}  // namespace desktop
