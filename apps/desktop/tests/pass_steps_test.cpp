// Steps of the frame-loop pass driven with injected instants, without a window:
// the autosave after a burst of changes and the end of playback.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "filetest/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Format 0, one note C4 from 0 to 1 s at 120 bpm (480 ticks a quarter).
const std::string kMidi = std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14) +
                          std::string("MTrk\0\0\0\x0D\0\x90\x3C\x64\x87\x40\x80\x3C\0\0\xFF\x2F\0", 21);

desktop::Instant at(desktop::Instant t0, double seconds) {
    return t0 + std::chrono::duration_cast<desktop::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

TEST(PassSteps, AutosaveAfterABurstAndTheEndOfPlaybackOverPasses) {
    const filetest::TempDir tmp{"nivra-pass-steps"};
    const fs::path& dir = tmp.path();
    const fs::path midi = dir / "one.mid";
    std::ofstream(midi, std::ios::binary) << kMidi;

    std::ostringstream logged;
    auto plog = base::log::named("desktop::playback");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    plog->sinks().push_back(sink);
    auto ends_logged = [&] {
        std::size_t n = 0;
        const std::string s = logged.str();
        for (auto p = s.find("playback: reached the end at 1.00 s"); p != std::string::npos;
             p = s.find("playback: reached the end at", p + 1))
            ++n;
        return n;
    };

    const desktop::Instant t0 = desktop::Clock::now();
    desktop::App app;  // no window: no lead-in, and the steps need none
    ASSERT_TRUE(app.open_file(midi, t0));
    ASSERT_DOUBLE_EQ(app.playback->clock.end, 1.0);

    desktop::settings::Settings settings;
    desktop::settings::Store store;
    store.path = dir / "settings.toml";
    store.saved = settings;

    // One pass per row, at t0 + t, after the volume changes the handlers made
    // just before it.
    struct Pass {
        double t;
        std::vector<double> changes;
        bool written;
        bool ended;
        std::uint64_t version;
    } passes[] = {
        {0.0, {0.6}, false, false, 0},  // a change: nothing is written at once
        {0.5, {0.7}, false, false, 0},  // another half a second later moves the save on
        {0.9, {}, false, false, 0},
        {1.0, {}, false, true, 1},   // the file ends: paused once
        {1.49, {}, false, true, 1},  // a second after the first change is not enough
        {1.5, {}, true, true, 1},    // one write, a second after the last change
        {2.6, {}, false, true, 1},   // nothing pending, nothing written; no second pause
        {3.0, {0.9, 0.7}, false, true, 1},  // changed and changed back
        {4.0, {}, false, true, 1},          // due, but equal to what was saved: no write
    };
    for (const auto& p : passes) {
        const auto now = at(t0, p.t);
        for (double v : p.changes) {
            settings.volume = v;
            store.save_at = now;
        }
        store.autosave(settings, now);
        app.playback_end(now);
        EXPECT_EQ(fs::exists(*store.path), p.written) << "t=" << p.t;
        fs::remove(*store.path);
        EXPECT_EQ(app.playback->ended, p.ended) << "t=" << p.t;
        EXPECT_EQ(app.playback->clock.anchor.has_value(), !p.ended) << "t=" << p.t;
        EXPECT_EQ(app.playback->version, p.version) << "t=" << p.t;
        EXPECT_EQ(ends_logged(), p.ended ? 1u : 0u) << "t=" << p.t;
    }
    EXPECT_EQ(store.saved, settings);

    plog->sinks().pop_back();
}
