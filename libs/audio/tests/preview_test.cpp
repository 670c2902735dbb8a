// The preview end to end through SDL's stand-in drivers: "dummy" is paced like
// a device, "disk" captures the samples (paced only at its default delay). Only
// the Realtime suite compares wall-clock spans (the pace, the load time); the
// rest hold whatever the machine's load.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "audio/player.hpp"
#include "audio/preview.hpp"
#include "sound_fixture.hpp"
#include "timeline/timeline.hpp"

#if defined(__SANITIZE_ADDRESS__)
// SDL keeps a few small blocks when its ALSA driver fails to start (no card);
// they are SDL's own, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2-2.0.so\n"; }
#endif

namespace {

using audio::CueAction;
using audio::Preview;
using namespace audio_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (flushing, as the frame loop does) until the status leaves Loading.
audio::Status settle(Preview& p) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        p.flush();
        auto s = p.status();
        if (!std::holds_alternative<audio::Loading>(s)) return s;
        std::this_thread::sleep_for(5ms);
    }
    return audio::Loading{};
}

std::string failure(const audio::Status& s) {
    const auto* f = std::get_if<audio::Failed>(&s);
    return f ? f->message : "(not failed)";
}

// Whether it failed on the SoundFont itself (an export with it fails too).
bool unloadable(const audio::Status& s) {
    const auto* f = std::get_if<audio::Failed>(&s);
    return f && f->unloadable;
}

timeline::Timeline notes_every(double step, int count, double length) {
    timeline::Timeline tl;
    for (int i = 0; i < count; ++i) {
        const double t = step * i;
        tl.push({t, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, 69, 127, 0});
        tl.push({t + length, midi_input::Source::File, 0, midi_input::EventKind::NoteOff, 69, 0, 0});
    }
    return tl;
}

// Real-time pacing cannot be judged on a machine running far more work than
// it has cores (a callback then starts many milliseconds late): such runs are
// skipped with the reason, not passed.
std::optional<std::string> overloaded() {
    double load = 0.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
        std::fclose(f);
    }
    const double cores = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
    if (load <= 1.5 * cores) return std::nullopt;
    return "load average " + std::to_string(load) + " on " + std::to_string(static_cast<int>(cores)) +
           " cores: too busy to judge real-time pacing";
}

// SDL's audio subsystem with the given driver for one test.
class SdlAudio {
public:
    explicit SdlAudio(const char* driver, const char* disk_file = nullptr) {
        ::setenv("SDL_AUDIODRIVER", driver, 1);
        if (disk_file) ::setenv("SDL_DISKAUDIOFILE", disk_file, 1);
        std::string error;
        ok_ = audio::init_output(error);
        if (!ok_) ADD_FAILURE() << error;
    }
    ~SdlAudio() {
        audio::quit_output();
        ::unsetenv("SDL_AUDIODRIVER");
        ::unsetenv("SDL_DISKAUDIOFILE");
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

TEST(Volume, IsMadeFiniteAndClamped) {
    const struct {
        float in, out;
    } cases[] = {{2.0f, 1.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}, {NAN, 0.0f}, {INFINITY, 0.0f}};
    for (const auto& c : cases) EXPECT_EQ(audio::synth::clamp_volume(c.in), c.out) << c.in;
}

TEST(Preview, FontsThatCannotLoadFailWithTheLoadText) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe.sf2";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path text = dir.path() / "a.sf2";
    std::ofstream(text) << "not a SoundFont";
    auto broken = soundtest::sine_font();
    broken.resize(broken.size() / 2);
    const fs::path cut = dir.path() / "broken.sf2";
    soundtest::write_file(cut, broken);
    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {dir.path() / "missing.sf2", "No such file or directory"},
        {fifo, "not a regular file (a FIFO)"},  // never blocks the thread waiting for a writer
        {text, "not a SoundFont 2 file"},
        {cut, "chunk LIST runs past the end of its container"},
    };
    for (const auto& c : cases) {
        Preview p = Preview::open(c.path.string(), timeline::Timeline{}, 1.0f);
        p.set_volume(0.5f);  // sends to a thread that ends are harmless
        const audio::Status s = settle(p);
        EXPECT_EQ(failure(s), "cannot load SoundFont " + c.path.string() + ": " + c.reason);
        EXPECT_TRUE(unloadable(s)) << c.path;
        p.play(CueAction::note_on(0, 60, 96));
        p.flush();
    }
}

TEST(Preview, AFontBrokenPastItsPresetHeadersFailsWithTheLoadText) {
    SdlAudio sdl("dummy");
    ASSERT_TRUE(sdl.ok());
    TempDir dir;
    const fs::path path = write_font(dir, {.sample_headers = "xhdr"});
    Preview p = Preview::open(path.string(), timeline::Timeline{}, 1.0f);
    EXPECT_EQ(failure(settle(p)), "cannot load SoundFont " + path.string() + ": " + kBrokenPastPresets);
}

TEST(Preview, WithoutTheAudioSubsystemThereIsNoDevice) {
    TempDir dir;
    Preview p = Preview::open(write_font(dir).string(), timeline::Timeline{}, 1.0f);
    const audio::Status s = settle(p);
    EXPECT_EQ(failure(s), "no audio output device");
    EXPECT_FALSE(unloadable(s));  // the font loaded: an export can use it
}

TEST(Preview, NoDriverNamedOnAMachineWithoutSoundMeansNoDevice) {
    ::unsetenv("SDL_AUDIODRIVER");
    std::string error;
    const bool started = audio::init_output(error);
    if (started && SDL_GetNumAudioDevices(0) > 0) {
        audio::quit_output();
        GTEST_SKIP() << "this machine has an audio device";
    }
    TempDir dir;
    {
        Preview p = Preview::open(write_font(dir).string(), timeline::Timeline{}, 1.0f);
        EXPECT_EQ(failure(settle(p)), "no audio output device");
    }
    audio::quit_output();
}

TEST(Preview, DummyDeviceReportsItsStreamAndFillsIt) {
    SdlAudio sdl("dummy");
    ASSERT_TRUE(sdl.ok());
    TempDir dir;
    const auto tl = notes_every(0.25, 20, 0.2);
    Preview p = Preview::open(write_font(dir, {.name = "  Sine Bank  ", .presets = 2}).string(), tl, 2.0f);
    midi_input::clock::FileClock clock{5.0, 0.0, 0.0, Clock::now()};
    p.set_clock(clock);  // sent while loading: taken by the first callback
    const auto s = settle(p);
    const auto* ready = std::get_if<audio::Ready>(&s);
    ASSERT_TRUE(ready) << failure(s);
    EXPECT_EQ(*ready, (audio::Ready{"Sine Bank", 2, ready->load_seconds, 48000, 2}));
    EXPECT_GE(ready->load_seconds, 0.0);
    const auto deadline = Clock::now() + 20s;
    while (p.stats().callbacks.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(p.stats().callbacks.load(), 2u);
    EXPECT_GE(p.stats().frames.load(), 2u * 1024u);
    EXPECT_EQ(p.stats().last_frames.load(), 1024u);
    EXPECT_NEAR(p.stats().lead_ns.load() / 1e6, 1024.0 / 48.0, 0.01);  // one buffer
    EXPECT_GT(p.stats().max_render_ns.load(), 0u);
}

TEST(Preview, ScoresAreNeverDroppedAndReleasedOnTheMainThread) {
    SdlAudio sdl("dummy");
    ASSERT_TRUE(sdl.ok());
    TempDir dir;
    Preview p = Preview::open(write_font(dir).string(), timeline::Timeline{}, 1.0f);
    // Far more than the ring holds, sent before the stream exists.
    std::vector<std::weak_ptr<const audio::score::Score>> sent;
    for (int i = 0; i < 700; ++i) {
        auto score = std::make_shared<const audio::score::Score>();
        sent.push_back(score);
        p.set_score(std::move(score));
    }
    ASSERT_TRUE(std::holds_alternative<audio::Ready>(settle(p)));
    const auto deadline = Clock::now() + 20s;
    auto released = [&] {
        for (std::size_t i = 0; i + 1 < sent.size(); ++i)
            if (!sent[i].expired()) return false;
        return true;
    };
    while (!released() && Clock::now() < deadline) {
        p.flush();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(released());
    EXPECT_FALSE(sent.back().expired());  // the last one is being played
}

// Onsets in a captured stereo stream: the first frame of each burst louder
// than `threshold` that follows at least 30 ms below it.
std::vector<std::size_t> onsets(const std::vector<float>& left, float threshold) {
    std::vector<std::size_t> out;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) > threshold) {
            if (quiet >= 1440) out.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

TEST(Preview, BuffersStampedAtTheDevicesPaceKeepTheScoresTiming) {
    // What the callback does at every buffer, with the instants of a device that
    // takes buffers at exactly its rate: the buffer entered at `entry` is heard
    // one buffer later. Short notes every 0.3 s from a clock that starts 0.2 s
    // before the score. The synthesiser acts on a cue at the first of its
    // 64-frame blocks that starts at or after the cue's frame; each note must
    // rise there, within the sine's first few frames, in every buffer size.
    TempDir dir;
    const audio::synth::Font font = load_font(write_font(dir));
    ASSERT_TRUE(font);
    constexpr std::uint32_t kRate = 48000;
    for (const std::size_t frames : {1024u, 256u, 4096u, 441u}) {
        auto synth = audio::synth::Synth::build(font, {kRate, 64, 256, false});
        ASSERT_TRUE(synth);
        audio::player::Player player(std::move(*synth), audio::score::share(notes_every(0.3, 8, 0.05)), kRate);
        const Clock::time_point t0{};
        player.follow({10.0, -0.2, -0.2, t0}, t0);
        std::vector<float> left;
        std::vector<float> buffer(2 * frames);
        for (std::size_t k = 0; left.size() < 3 * kRate; ++k) {
            const auto entry = t0 + secs(static_cast<double>(k * frames) / kRate);
            player.fill(buffer, 2, entry + secs(static_cast<double>(frames) / kRate));
            for (std::size_t i = 0; i < frames; ++i) left.push_back(buffer[2 * i]);
        }
        const auto at = onsets(left, 0.01f);
        ASSERT_EQ(at.size(), 8u) << frames << "-frame buffers";
        for (std::size_t i = 0; i < at.size(); ++i) {
            // Note i's frame: 0.2 s + 0.3 s * i after the clock's start, less the first buffer's lead.
            const std::size_t cue = 9600 + 14400 * i - frames;
            const std::size_t block = (cue + 63) / 64 * 64;
            EXPECT_GE(at[i], block) << frames << "-frame buffers, note " << i;
            EXPECT_LT(at[i], block + 16) << frames << "-frame buffers, note " << i;
        }
    }
}

// The largest deviation (ms) of the onset intervals from 300 ms in one capture
// through SDL's disk device.
double capture_error(const TempDir& dir, const fs::path& font, int attempt) {
    const fs::path capture = dir.path() / ("capture-" + std::to_string(attempt) + ".raw");
    double pace = 0.0;  // captured frames per second of wall time
    {
        SdlAudio sdl("disk", capture.c_str());
        if (!sdl.ok()) return 1e9;
        // Short notes every 0.3 s; their tails die away between them.
        Preview p = Preview::open(font.string(), notes_every(0.3, 8, 0.05), 1.0f);
        if (!std::holds_alternative<audio::Ready>(settle(p))) return 1e9;
        std::this_thread::sleep_for(100ms);
        const auto frames0 = p.stats().frames.load();
        const auto t0 = Clock::now();
        p.set_clock({10.0, -0.2, -0.2, t0});
        p.flush();
        std::this_thread::sleep_for(2800ms);
        pace = (p.stats().frames.load() - frames0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    std::ifstream in(capture, std::ios::binary);
    const std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
    const std::size_t frames = raw.size() / 8;
    std::vector<float> left(frames);
    for (std::size_t i = 0; i < frames; ++i) std::memcpy(&left[i], raw.data() + 8 * i, sizeof(float));
    const auto at = onsets(left, 0.01f);
    EXPECT_GE(at.size(), 6u) << "attempt " << attempt;
    if (at.size() < 6) return 1e9;
    // The disk device consumes buffers at its own pace (a sleep per buffer plus
    // our callback's time), while cues are placed by the steady clock: an
    // interval is 0.3 s at that pace.
    double worst = 0.0;
    for (std::size_t i = 1; i < at.size(); ++i) {
        const double ms = (static_cast<double>(at[i]) - static_cast<double>(at[i - 1])) / pace * 1000.0;
        worst = std::max(worst, std::fabs(ms - 300.0));
    }
    return worst;
}

// The Realtime suite judges the real device path in real time, so its verdict
// depends on the machine keeping time: it carries the ctest label "realtime"
// and runs alone, and on a machine too busy to judge it is skipped.

TEST(Realtime, DummyDeviceIsFilledInRealTime) {
    if (auto why = overloaded()) GTEST_SKIP() << *why;
    SdlAudio sdl("dummy");
    ASSERT_TRUE(sdl.ok());
    // SDL's dummy device sleeps a whole number of milliseconds per buffer and
    // then waits for our callback, so its pace depends on the machine's load;
    // a sanitizer build renders several times slower.
#if defined(__SANITIZE_ADDRESS__)
    const double tolerance = 0.15;
#else
    const double tolerance = 0.03;
#endif
    TempDir dir;
    Preview p = Preview::open(write_font(dir).string(), notes_every(0.25, 20, 0.2), 2.0f);
    p.set_clock(midi_input::clock::FileClock{5.0, 0.0, 0.0, Clock::now()});
    const auto s = settle(p);
    ASSERT_TRUE(std::holds_alternative<audio::Ready>(s)) << failure(s);
    std::this_thread::sleep_for(200ms);
    // The pace over a window; a window disturbed by the machine's load is
    // measured again (at most three in all).
    double rate = 0.0;
    for (int window = 0; window < 3 && std::fabs(rate - 48000.0) > 48000.0 * tolerance; ++window) {
        p.stats().frames.exchange(0);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(1500ms);
        const std::uint64_t frames = p.stats().frames.exchange(0);
        rate = frames / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    EXPECT_NEAR(rate, 48000.0, 48000.0 * tolerance);
}

TEST(Realtime, DiskCaptureKeepsTheScoresTiming) {
    if (auto why = overloaded()) GTEST_SKIP() << *why;
    // A callback delayed by the machine's load misplaces its buffer by that
    // delay, so a disturbed capture is repeated (at most three in all).
    TempDir dir;
    const fs::path font = write_font(dir);
    double best = 1e9;
    for (int attempt = 0; attempt < 3 && best > 5.0; ++attempt) {
        const double error = capture_error(dir, font, attempt);
        if (error > 5.0) std::printf("capture %d: an interval was off by %.2f ms\n", attempt, error);
        best = std::min(best, error);
    }
    EXPECT_LE(best, 5.0);
}

TEST(Realtime, ThePreviewsLoadTimeCountsTheSamplesTheSynthesiserReads) {
    // Two wall-clock spans compared: a judgement only a quiet machine can make.
    if (auto why = overloaded()) GTEST_SKIP() << *why;
    SdlAudio sdl("dummy");
    ASSERT_TRUE(sdl.ok());
    TempDir dir;
    // 16 MB of samples, which the synthesiser reads when it is built: most of the load.
    const fs::path path = write_font(dir, {.periods = 80'000});
    double fastest = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        auto synth = audio::synth::Synth::build(load_font(path), {48000, 64, 256, true});
        ASSERT_TRUE(synth) << synth.error().message();
        fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    Preview p = Preview::open(path.string(), timeline::Timeline{}, 1.0f);
    const auto s = settle(p);
    const auto* ready = std::get_if<audio::Ready>(&s);
    ASSERT_TRUE(ready) << failure(s);
    // The same work as the fastest of the three, give or take the machine's
    // load; a figure that leaves the samples out is a small fraction of it.
    EXPECT_GE(ready->load_seconds, 0.5 * fastest) << "the synthesiser alone took " << fastest << " s";
}

}  // namespace
