// Receive-to-present time of live notes through the real shell: a device of
// the test port library plays 20 notes a second (a note-on every 50 ms, held
// 25 ms) while the window runs its own loop at its 60 Hz frame clock. Prints
// the p50, p95 and maximum of the last 300 note-ons, from the instant their
// message arrived to the present of the first frame that showed them.
// Needs an X display: run it through bench/live_latency.sh.
// Usage: live_latency [seconds] (default 16; NIVRA_BENCH_SMOKE=1 gives 2)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sched.h>
#include <unistd.h>

#include "base/thread.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "miditest/fake_ports.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    double seconds = std::getenv("NIVRA_BENCH_SMOKE") ? 2.0 : 16.0;
    if (argc > 1) seconds = std::atof(argv[1]);
    const fs::path home = fs::temp_directory_path() / ("live-latency-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("SPDLOG_LEVEL", "warn", 0);
    desktop::log::install();
    if (auto started = desktop::window::init(); !started) {
        std::fprintf(stderr, "live_latency: no display: %s\n", started.error().c_str());
        return 1;
    }
    int status = 0;
    {
        fake::World world;
        world.inputs = {{{20, 0}, "Bench:Keys 20:0"}};
        desktop::App app;
        app.ports = std::make_shared<fake::Library>(world);
        desktop::EventLoop loop;
        if (!app.resumed(loop) || !app.live) {
            std::fprintf(stderr, "live_latency: the window or live input did not start\n");
            status = 1;
        } else {
            desktop::window::show(app.gpu->window.get());
            // The player: keys 48..83 in turn, on the device's own receiving thread.
            auto player = base::thread::Thread::start("bench player", [&world](const base::thread::Stop& stop) {
                std::uint8_t key = 48;
                while (!stop.wait_for(25ms)) {
                    world.feed("20:0", {0x90, key, 100});
                    if (stop.wait_for(25ms)) return;
                    world.feed("20:0", {0x80, key, 0});
                    key = key >= 83 ? 48 : static_cast<std::uint8_t>(key + 1);
                }
            });
            const auto end = desktop::Clock::now() + std::chrono::duration_cast<desktop::Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
            while (desktop::Clock::now() < end) {
                desktop::window::pump(loop);
                app.about_to_wait(loop);
            }
            if (player) player->stop();
            const auto s = app.live->present_latency.summary();
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
            std::printf("receive->present over the last %zu note-ons at 20 notes/s, %u frame(s)/s clock, %d cpus: "
                        "p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                        static_cast<std::size_t>(s.count), 60u, usable, s.p50, s.p95, s.max);
            app.exiting();
        }
    }
    desktop::window::terminate();
    fs::remove_all(home);
    return status;
}
