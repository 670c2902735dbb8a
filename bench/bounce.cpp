// Bounces a score the way the export's sound thread does (48000 Hz, steps of
// 0.1 s, then the fade and limiter) and prints the speed as a multiple of real
// time with the peak number of sounding voices. Runs on the calling thread
// only, so the figure is one core's. Cases: the bundled demo file and a dense
// synthetic file. NIVRA_BENCH_SMOKE=1 bounces 2 s of each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "audio/bounce.hpp"
#include "audio/score.hpp"
#include "audio/synth.hpp"
#include "bench_util.hpp"
#include "midi_input/file.hpp"
#include "timeline/timeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void run(const char* name, const audio::synth::Font& font, const timeline::Timeline& tl, double seconds) {
    const auto score = audio::score::share(tl);
    const auto t0 = Clock::now();
    auto bounce = audio::bounce::Bounce::create(font, score, 48000, -1.0, seconds);
    if (!bounce) {
        std::printf("%s: %s\n", name, bounce.error().message().c_str());
        std::exit(1);
    }
    const auto t1 = Clock::now();
    int peak_voices = 0;
    while (!bounce->step(4800)) peak_voices = std::max(peak_voices, bounce->synth().active_voices());
    const auto take = std::move(*bounce).finish();
    const auto t2 = Clock::now();
    const double setup = std::chrono::duration<double>(t1 - t0).count();
    const double render = std::chrono::duration<double>(t2 - t1).count();
    std::printf("%-6s %8zu notes  %7.1f s of sound: set-up %.2f s, render %.2f s = %6.1fx real time "
                "(%5.1fx with set-up), peak %3d voices, peak %.3f, min gain %.3f, limited %.4f\n",
                name, tl.notes().size(), seconds, setup, render, seconds / render, seconds / (setup + render),
                peak_voices, take.peak, take.min_gain, take.limited);
}

}  // namespace

int main() {
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    const std::string font_path = std::string(NIVRA_SOURCE_DIR) + "/assets/soundfont/GeneralUser-GS.sf2";
    auto font = audio::synth::Synth::load(font_path);
    if (!font) {
        std::printf("%s\n", font.error().message().c_str());
        return 1;
    }
    std::printf("SoundFont %s (%u presets)\n", (*font)->name().c_str(), (*font)->presets());

    std::ifstream in(std::string(NIVRA_SOURCE_DIR) + "/assets/demo.mid", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto file = midi_input::file::parse(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!file) {
        std::printf("demo: %s\n", file.error().message().c_str());
        return 1;
    }
    const auto demo = timeline::Timeline::from_file(*file);
    run("demo", *font, demo, smoke ? 2.0 : demo.end() + 2.0);
    // About 200 notes start per second, each 0.05..0.35 s long, over 16 channels.
    const auto dense = bench::spread_notes(60, smoke ? 3.0 : 60.0, 0.1, 7, true);
    run("dense", *font, dense, smoke ? 2.0 : 61.0);
    return 0;
}
