// The control panel drawn over a presented window frame.

#include "desktop/app.hpp"

namespace desktop {

void App::panel_pass(Instant) {
    // Draws the panel over the frame, after the stream's copy and before the present.
}

}  // namespace desktop
