// The two handlers that bracket a run: the first resume makes the window, the
// Gpu and the file, then a command-line export or live input; the loop exit
// ends the features, saves changed settings and releases the window. And the
// run's end when the X server goes.

#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/leftovers.hpp"
#include "desktop/log.hpp"

namespace desktop {

std::expected<void, Stop> App::resumed(EventLoop&) {
    if (gpu) return {};  // later resumes keep what the first one made
    auto window = window::create_main();
    if (!window) {
        log::desktop()->critical("create main window: {}", window.error());
        return std::unexpected(Stop{1});
    }
    auto made = Gpu::create(std::move(*window), cli_theme, gpu_hooks, Clock::now());
    if (!made) {
        log::desktop()->critical("{}", made.error());
        return std::unexpected(Stop{1});
    }
    gpu.emplace(std::move(*made));
    const Instant now = Clock::now();
    if (args.midi) open_file(*args.midi, now);
    if (args.export_) return start_cli_export();
    set_up_live(now);
    return {};
}

void App::exiting() {
    // Off the screen first: what still runs may keep the exit waiting.
    if (gpu) window::hide(gpu->window.get());
    export_exit();
    sound_exit();
    telemetry_exit();
    live_exit();
    if (!gpu) return;
    gpu->stop_stream();
    gpu->store.save_at.reset();
    if (gpu->settings != gpu->store.saved) gpu->store.write(gpu->settings);
    gpu.reset();  // the GL objects, then the window
}

void App::display_lost() {
    // Called only where the main thread made a window-system call (wake makes
    // none), so the job is not in the middle of a step: it may be finished
    // here. Nothing can be drawn any more, and nothing that needs the server
    // may run: the job's GL objects stay as they are, and the run ends here
    // with _exit, deleting only the scratch files still listed.
    if (export_ && ::gettid() == ::getpid()) leftovers::end_now(export_display_lost(), *scratch);
    if (export_) log::desktop()->error("export: failed: the connection to the X server was lost");
    else log::desktop()->critical("window: the connection to the X server was lost");
    leftovers::end_now(1, *scratch);
}

}  // namespace desktop
