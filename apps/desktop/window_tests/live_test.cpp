// Live input through the real shell in a real window (run under xvfb-run),
// with the test's own MIDI port library in place of the ALSA sequencer: its
// ports are set by the test and every connection has a receiving thread that
// delivers what the test feeds it. Notes, events and timeline entries are
// packed records: their times are copied before they are compared.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "midi_input/file.hpp"
#include "midi_input/smf.hpp"
#include "miditest/fake_ports.hpp"
#include "window_fixture.hpp"

namespace fs = std::filesystem;
using desktop::Clock;
using desktop::Instant;
using namespace std::chrono_literals;

namespace {

const std::string kKeys = "Keys:Keys Port 20:0";

using Pixel = std::array<int, 4>;

int distance(const Pixel& a, const Pixel& b) {
    int d = 0;
    for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// The window is made by start(), once the test has set up its ports.
class LiveTest : public window_test::WindowTest {
protected:
    void SetUp() override {
        prepare();
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::unsetenv("MIDI_DEVICE");
        ::unsetenv("TARVO_MIDI_LOOP");
        world.inputs = {{{20, 0}, kKeys}};
        app.ports = std::make_shared<fake::Library>(world);
    }
    void TearDown() override {
        WindowTest::TearDown();  // live input is closed before the world it is connected to goes
        app.ports.reset();
        fs::current_path(fs::temp_directory_path());  // out of the folder that goes with the test
    }

    void start() {
        ASSERT_NO_FATAL_FAILURE(resume());
        desktop::window::show(app.gpu->window.get());  // frames are read back from a window on screen
        // Plain frames: no particles or bloom spilling onto the probed pixels.
        app.gpu->settings.particles = false;
        app.gpu->settings.bloom = false;
        app.gpu->settings_changed(Clock::now());
        app.gpu->panel.open = false;
    }

    // The live step and a presented frame at `now`, as a pass runs them.
    bool pass(Instant now) {
        app.live_step(now);
        const auto views = app.views(now);
        const bool presented = app.render_frame(now, views);
        app.present_samples(presented);
        return presented;
    }

    // Delivers a message on a device port and waits until its thread has sent it on.
    void feed(const std::string& port, std::vector<std::uint8_t> message) {
        world.feed(port, std::move(message));
        std::vector<fake::InputConn*> conns;
        {
            std::lock_guard lock(world.mutex);
            conns = world.connections[port];
        }
        for (auto* c : conns) c->flush();
    }

    // One pixel of the frame last presented, (x, y) from the top left. Mesa's
    // software swap copies the back buffer out and leaves it as it was.
    Pixel pixel(int x, int y) {
        std::array<unsigned char, 4> p{};
        glReadBuffer(GL_BACK);
        glReadPixels(x, static_cast<GLint>(app.gpu->config.height) - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        return {p[0], p[1], p[2], p[3]};
    }

    // The middle of a white key on the window's keyboard, and the keyboard's top.
    std::pair<int, int> key_column(std::uint8_t key) {
        const auto& g = *app.gpu;
        const auto layout = g.scene.layout(g.config.width, g.config.height, 0.0f);
        const float y = layout.keyboard_top + layout.keyboard_height * 0.9f;
        int first = -1, last = -1;
        for (int x = 0; x < static_cast<int>(g.config.width); ++x)
            if (g.scene.pitch_at(layout, static_cast<float>(x), y) == key) {
                if (first < 0) first = x;
                last = x;
            }
        return {(first + last) / 2, static_cast<int>(layout.keyboard_top)};
    }

    // What live input logged, a line each.
    std::string logged() {
        std::string out;
        for (const auto& l : lines.texts({"desktop::live"})) out += l + '\n';
        return out;
    }
    bool logged_line(const std::string& pattern) {
        const std::regex rx(pattern);
        for (const auto& l : lines.texts({"desktop::live"}))
            if (std::regex_search(l, rx)) return true;
        return false;
    }

    void user_dirs(const std::string& text) { std::ofstream(dir / "config" / "user-dirs.dirs") << text; }

    std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> out;
        if (fs::is_directory(folder))
            for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    fake::World world;
};

desktop::keys::Event press(desktop::keys::Key key) {
    desktop::keys::Event e;
    e.key = key;
    return e;
}

}  // namespace

TEST_F(LiveTest, WithoutAMidiSystemTheWindowRunsWithoutLiveInput) {
    world.available = false;
    start();
    EXPECT_FALSE(app.live.has_value());
    EXPECT_TRUE(logged_line("^live: MIDI system unavailable: MIDI support could not be initialized$")) << logged();
    const Instant now = Clock::now();
    app.press_key(60, now);
    EXPECT_FALSE(app.gpu->held.has_value());  // mouse notes do nothing
    app.toggle_recording(now);
    EXPECT_EQ(app.record_notice, "No MIDI client, so nothing to record.");
    app.on_key(press(desktop::keys::Key::Up));
    EXPECT_EQ(app.gpu->settings.latency_ms, 0.0);
    const auto views = app.views(now);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].timeline, &app.empty);
    EXPECT_TRUE(pass(now));
    const auto view = app.panel_view(now);
    EXPECT_FALSE(view.live);
    EXPECT_FALSE(view.recording.has_value());
}

TEST_F(LiveTest, ThePanelSeesLiveInputAndTheTakeBeingRecorded) {
    start();
    const Instant t0 = app.live->clock.start;
    pass(t0);
    EXPECT_TRUE(app.panel_view(t0).live);
    EXPECT_FALSE(app.panel_view(t0).recording.has_value());

    const Instant begun = Clock::now();
    app.start_recording(begun);
    feed("20:0", {0x90, 60, 100});
    feed("20:0", {0x90, 64, 100});
    feed("20:0", {0x80, 60, 0});
    pass(Clock::now());
    auto view = app.panel_view(begun + 5400ms);
    ASSERT_TRUE(view.recording.has_value());
    EXPECT_NEAR(view.recording->seconds, 5.4, 1e-6);
    EXPECT_EQ(view.recording->notes, 2u);
    EXPECT_EQ(app.panel_view(begun - 1s).recording->seconds, 0.0);  // never negative

    app.stop_recording(Clock::now());
    EXPECT_FALSE(app.panel_view(Clock::now()).recording.has_value());
}

TEST_F(LiveTest, ADeviceConnectsItsNotesRiseAndTheStatusLineReportsThem) {
    start();
    ASSERT_TRUE(app.live.has_value());
    EXPECT_TRUE(logged_line("^live: MIDI client \"Nivra\", device filter none \\(every input\\), latency offset \\+0\\.0 "
                            "ms \\(Up/Down adjust by 5 ms, clamped to ±50 ms\\)$"))
        << logged();
    const Instant t0 = app.live->clock.start;
    const auto [x60, top] = key_column(60);
    const auto [x48, top48] = key_column(48);
    const int y = top - 40;
    ASSERT_TRUE(pass(t0));
    EXPECT_TRUE(logged_line("^live: connected \"Keys:Keys Port 20:0\" as device 0$")) << logged();
    ASSERT_EQ(app.live->auto_.connected.size(), 1u);
    const Pixel before60 = pixel(x60, y), before48 = pixel(x48, y);

    feed("20:0", {0x90, 60, 100});
    const Instant played = Clock::now();
    ASSERT_TRUE(pass(played + 1s));  // the note has been held for a second: a bar above the key
    const auto& notes = app.live->timeline.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].key, 60);
    EXPECT_EQ(notes[0].source, midi_input::Source::Live(0));
    EXPECT_TRUE(notes[0].is_open());
    EXPECT_GT(distance(pixel(x60, y), before60), 60) << "no note rising above key 60";
    EXPECT_LE(distance(pixel(x48, y), before48), 2) << "key 48 was not played";
    EXPECT_EQ(app.live->present_latency.samples.size(), 1u);
    EXPECT_TRUE(app.live->note_ons.empty());

    // The pass that took the note in reported it (its frame had not been presented
    // yet); the next report has its receive-to-present time.
    const std::string status = "^live: 1 device\\(s\\) \\[0=\"Keys:Keys Port 20:0\"\\], {} events/s, 1 notes \\(1 held\\), "
                               "pedal up, offset \\+0\\.0 ms, receive→present p50 {} p95 {} max {} ms \\({} samples\\)$";
    EXPECT_TRUE(logged_line(fmt::format(fmt::runtime(status), 1, "0\\.00", "0\\.00", "0\\.00", 0))) << logged();
    app.live_step(app.live->last_report + 1s);
    EXPECT_TRUE(logged_line(fmt::format(fmt::runtime(status), 0, "[0-9.]+", "[0-9.]+", "[0-9.]+", 1))) << logged();
    EXPECT_EQ(app.live->received, 0u);
}

TEST_F(LiveTest, ALostDeviceReleasesItsNotesAndPedalWhenItIsLost) {
    start();
    const Instant t0 = app.live->clock.start;
    pass(t0);
    feed("20:0", {0x90, 60, 100});
    feed("20:0", {0xB0, 64, 127});
    pass(t0 + 100ms);
    ASSERT_EQ(app.live->timeline.open_notes().size(), 1u);
    ASSERT_EQ(app.live->timeline.open_pedals().size(), 1u);

    {
        std::lock_guard lock(world.mutex);
        world.inputs.clear();
    }
    world.drop_subscriptions("20:0");
    // After the refresh due at t0 + 1 s, and never before the messages' own
    // instants: their threads stamped them with the clock, however late the
    // machine let them run.
    const Instant lost = std::max(t0 + 1500ms, Clock::now());
    pass(lost);
    EXPECT_TRUE(logged_line("^live: lost \"Keys:Keys Port 20:0\" \\(device 0\\)$")) << logged();
    const double at = app.live->clock.stamp(lost);
    EXPECT_TRUE(app.live->timeline.open_notes().empty());
    EXPECT_TRUE(app.live->timeline.open_pedals().empty());
    EXPECT_EQ(double{app.live->timeline.notes()[0].end}, at);
    EXPECT_EQ(double{app.live->timeline.pedals()[0].end}, at);

    // Back again, it is a new device.
    {
        std::lock_guard lock(world.mutex);
        world.inputs = {{{20, 0}, kKeys}};
    }
    pass(lost + 1s);
    EXPECT_TRUE(logged_line("^live: connected \"Keys:Keys Port 20:0\" as device 1$")) << logged();
}

// A dense burst overflowed one device's input, maybe losing note-offs: one
// warning, and what that device still holds ends at that instant, in the
// picture and in the take, as when the device is lost; another device's notes
// play on.
TEST_F(LiveTest, AnInputOverflowEndsTheDevicesHeldNotesWithOneWarning) {
    world.inputs = {{{20, 0}, kKeys}, {{21, 0}, "Pads:Pads 21:0"}};
    start();
    const Instant t0 = app.live->clock.start;
    pass(t0);
    app.start_recording(t0);
    feed("20:0", {0x90, 60, 100});
    feed("20:0", {0xB0, 64, 127});
    feed("21:0", {0x90, 40, 100});
    pass(t0 + 100ms);
    ASSERT_EQ(app.live->timeline.open_notes().size(), 2u);

    const Instant before = Clock::now();
    world.overflow("20:0");
    feed("20:0", {0x90, 62, 100});  // input goes on after the overflow
    const Instant after = Clock::now();
    pass(t0 + 200ms);
    pass(t0 + 300ms);

    std::vector<std::string> warnings;
    for (const auto& line : lines.texts({"desktop::live"}))
        if (line.find("overflow") != std::string::npos) warnings.push_back(line);
    EXPECT_EQ(warnings, std::vector<std::string>{"live: input overflowed, some notes were lost"});

    const auto& tl = app.live->timeline;
    std::vector<std::uint8_t> open;
    for (const auto& n : tl.notes())
        if (std::isinf(double{n.end})) open.push_back(n.key);
    EXPECT_EQ(open, (std::vector<std::uint8_t>{40, 62}));
    EXPECT_TRUE(tl.open_pedals().empty());
    for (const auto& n : tl.notes()) {
        if (n.key != 60) continue;
        EXPECT_GE(double{n.end}, app.live->clock.stamp(before));
        EXPECT_LE(double{n.end}, app.live->clock.stamp(after));
    }
    const auto& take = *app.live->recorder;
    EXPECT_EQ(take.sounding, (std::set<std::pair<std::uint8_t, std::uint8_t>>{{0, 40}, {0, 62}}));
    EXPECT_TRUE(take.held_pedals.empty());
    EXPECT_EQ(take.notes, 3u);  // the overflow is no note
}

TEST_F(LiveTest, MouseNotesJoinTheLiveTimelineAfterTheDevicesMessages) {
    start();
    const Instant t0 = app.live->clock.start;
    pass(t0);
    app.start_recording(t0);
    app.press_key(60, t0 + 10ms);
    EXPECT_EQ(app.gpu->held, 60);
    app.press_key(200, t0 + 10ms);  // not a MIDI key: refused
    EXPECT_EQ(app.gpu->held, 60);
    feed("20:0", {0x90, 64, 70});
    pass(t0 + 20ms);
    // In one pass the device's messages come first, the mouse's second.
    const auto& take = app.live->recorder->events;
    ASSERT_EQ(take.size(), 2u);
    EXPECT_EQ(take[0].key, 64);
    EXPECT_EQ(take[1].key, 60);
    const auto& notes = app.live->timeline.notes();
    ASSERT_EQ(notes.size(), 2u);
    const auto& mouse = notes[0].key == 60 ? notes[0] : notes[1];
    EXPECT_EQ(mouse.source, midi_input::Source::Live(desktop::live::kMouse));
    EXPECT_EQ(mouse.velocity, 96);
    EXPECT_EQ(mouse.channel, 0);
    EXPECT_EQ(double{mouse.start}, app.live->clock.stamp(t0 + 10ms));
    app.release_key(t0 + 30ms);
    EXPECT_FALSE(app.gpu->held.has_value());
    pass(t0 + 40ms);
    EXPECT_EQ(double{mouse.end}, app.live->clock.stamp(t0 + 30ms));

    // A window that presents nothing keeps only the newest 300 note-ons.
    for (int i = 0; i < 400; ++i)
        app.live->events.push_back({t0 + std::chrono::milliseconds(100 + i), desktop::live::kMouse,
                                    midi_input::EventKind::NoteOn, 50, 96, 0});
    app.live_step(t0 + 1s);
    ASSERT_EQ(app.live->note_ons.size(), 300u);
    EXPECT_EQ(app.live->note_ons.front(), t0 + 200ms);
}

TEST_F(LiveTest, ATakeIsWrittenReadsBackToTheSameNotesAndIsOpened) {
    user_dirs("XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    start();
    const Instant t0 = app.live->clock.start;
    pass(t0);
    app.start_recording(Clock::now());
    EXPECT_TRUE(logged_line("^record: started at live time [0-9]+\\.[0-9]{3} s, pedal down on \\[\\]$")) << logged();
    ASSERT_TRUE(app.live->recorder.has_value());
    for (std::vector<std::uint8_t> m : {std::vector<std::uint8_t>{0x90, 60, 100}, {0xB0, 64, 127}, {0x91, 64, 80}}) {
        feed("20:0", m);
        std::this_thread::sleep_for(20ms);
    }
    feed("20:0", {0x80, 60, 0});
    pass(Clock::now());
    const Instant stop = Clock::now() + 200ms;  // key 64 and the pedal are still held
    app.stop_recording(stop);

    const fs::path folder = dir / "home" / "Music" / "Nivra";
    const auto written = files_in(folder);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].filename().native().rfind("Recording ", 0), 0u);
    ASSERT_TRUE(app.playback.has_value());
    EXPECT_EQ(app.playback->path, written[0]);
    ASSERT_TRUE(app.record_notice.has_value());
    EXPECT_EQ(app.record_notice->rfind("Saved and opened " + written[0].filename().native() + ": 2 notes, 0:0", 0), 0u)
        << *app.record_notice;

    // The file's notes are the live notes from the first one on, to 1/1920 s.
    const auto& live_notes = app.live->timeline.notes();
    const auto& file_notes = app.playback->timeline.notes();
    ASSERT_EQ(file_notes.size(), live_notes.size());
    const double first = live_notes[0].start;
    const double stopped = app.live->clock.stamp(stop) - first;
    for (std::size_t i = 0; i < file_notes.size(); ++i) {
        EXPECT_EQ(file_notes[i].key, live_notes[i].key);
        EXPECT_EQ(file_notes[i].channel, live_notes[i].channel);
        EXPECT_EQ(file_notes[i].velocity, live_notes[i].velocity);
        EXPECT_NEAR(double{file_notes[i].start}, double{live_notes[i].start} - first, 1.0 / 1920);
        const double end = live_notes[i].is_open() ? stopped : double{live_notes[i].end} - first;
        EXPECT_NEAR(double{file_notes[i].end}, end, 1.0 / 1920);
    }
    ASSERT_EQ(app.playback->timeline.pedals().size(), 1u);
    EXPECT_NEAR(double{app.playback->timeline.pedals()[0].end}, stopped, 1.0 / 1920);

    // A second take right away never replaces the first, even within the same second.
    app.toggle_recording(Clock::now());
    app.press_key(72, Clock::now());
    pass(Clock::now());
    app.toggle_recording(Clock::now());
    const auto both = files_in(folder);
    ASSERT_EQ(both.size(), 2u);
    std::ifstream first_file(written[0], std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(first_file), {});
    auto reread = midi_input::file::parse(std::string_view(bytes));
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(timeline::Timeline::from_file(*reread).notes().size(), 2u);
}

TEST_F(LiveTest, ATakeNoFolderTakesIsKeptAndWrittenAtTheNextStop) {
    std::ofstream(dir / "plain") << "not a folder";
    user_dirs("XDG_MUSIC_DIR=\"" + (dir / "plain" / "Music").native() + "\"\n");
    start();
    auto take = [&] {
        const Instant now = Clock::now();
        app.start_recording(now);
        app.press_key(60, now);
        pass(now);
        app.release_key(now + 50ms);
        pass(now + 60ms);
        app.stop_recording(now + 100ms);
    };

    // The music folder cannot be made: the take goes to the home folder.
    take();
    EXPECT_TRUE(logged_line("^record: cannot create " + (dir / "plain" / "Music" / "Nivra").native() +
                            ": Not a directory$"))
        << logged();
    EXPECT_EQ(files_in(dir / "home" / "Nivra").size(), 1u);

    // No folder at all: the take stays in memory and the card says so.
    ::setenv("HOME", (dir / "plain" / "home").c_str(), 1);
    fs::create_directories(dir / "cwd");
    std::ofstream(dir / "cwd" / "Nivra") << "in the way";
    fs::current_path(dir / "cwd");
    app.playback.reset();
    take();
    EXPECT_EQ(app.live->unsaved.size(), 1u);
    EXPECT_FALSE(app.playback.has_value());
    EXPECT_EQ(app.record_notice, "Recording not saved: cannot create " + (dir / "plain" / "Music" / "Nivra").native() +
                                     ": Not a directory; it is kept and written at the next Stop");

    // Once the current folder can take it, the next Stop writes and opens it.
    fs::remove(dir / "cwd" / "Nivra");
    app.stop_recording(Clock::now());
    EXPECT_TRUE(app.live->unsaved.empty());
    const auto written = files_in(dir / "cwd" / "Nivra");
    ASSERT_EQ(written.size(), 1u);
    ASSERT_TRUE(app.playback.has_value());
    EXPECT_EQ(app.playback->timeline.notes().size(), 1u);
    EXPECT_EQ(app.record_notice->rfind("Saved and opened ", 0), 0u) << *app.record_notice;
}

TEST_F(LiveTest, TheLoopbackProbeCyclesItsPitchesAndTimesTheirReturn) {
    ::setenv("TARVO_MIDI_LOOP", "loop out", 1);
    world.outputs = {{{30, 0}, "Loop:Loop Out 30:0"}};
    world.inputs.push_back({{30, 1}, "Loop:Loop In 30:1"});
    start();
    ::unsetenv("TARVO_MIDI_LOOP");
    EXPECT_TRUE(logged_line("^TARVO_MIDI_LOOP: a thread sends a note every 237 ms to \"Loop:Loop Out 30:0\"; the frame "
                            "loop times its return$"))
        << logged();
    ASSERT_TRUE(app.live->pinger.has_value());

    // The test is the cable: what the probe sends comes back on the loop's input.
    std::vector<std::vector<std::uint8_t>> sent;
    const Instant deadline = Clock::now() + 20s;
    while (app.live->pinger->samples.samples.size() < 3 && Clock::now() < deadline) {
        std::vector<std::vector<std::uint8_t>> fresh;
        {
            std::lock_guard lock(world.mutex);
            fresh.swap(world.sent);
        }
        for (auto& m : fresh) {
            sent.push_back(m);
            feed("30:1", m);
        }
        app.live_step(Clock::now());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(app.live->pinger->samples.samples.size(), 3u);
    for (float ms : app.live->pinger->samples.samples) EXPECT_GE(ms, 0.0f);
    ASSERT_GE(sent.size(), 5u);
    const std::vector<std::vector<std::uint8_t>> cycle = {
        {0x90, 21, 100}, {0x80, 21, 0}, {0x90, 22, 100}, {0x80, 22, 0}, {0x90, 23, 100}};
    EXPECT_EQ(std::vector(sent.begin(), sent.begin() + 5), cycle);

    app.live_step(app.live->last_report + 1s);
    EXPECT_TRUE(logged_line(", loopback send→receive p50 [0-9.]+ p95 [0-9.]+ max [0-9.]+ ms \\([0-9]+ samples, [0-9]+ "
                            "unanswered\\)$"))
        << logged();
    // Dropping the live state stops and joins the probe thread.
    app.exiting();
    EXPECT_FALSE(app.live.has_value());
}

TEST_F(LiveTest, FlashWhitensOnlyTheFirstFrameAfterANoteOn) {
    start();
    app.gpu->flash = true;
    const Instant t0 = app.live->clock.start;
    pass(t0);
    const Pixel white{255, 255, 255, 255};
    EXPECT_NE(pixel(5, 5), white);
    app.press_key(60, t0 + 10ms);
    pass(t0 + 20ms);
    EXPECT_EQ(pixel(5, 5), white);
    const auto& g = *app.gpu;
    EXPECT_EQ(pixel(static_cast<int>(g.config.width) - 5, static_cast<int>(g.config.height) - 5), white);
    pass(t0 + 40ms);
    EXPECT_NE(pixel(5, 5), white);
}

TEST_F(LiveTest, ArrowKeysMoveTheLatencyWithOrWithoutAFile) {
    start();
    using desktop::keys::Key;
    for (int i = 0; i < 11; ++i) app.on_key(press(Key::Up));
    EXPECT_EQ(app.live->clock.offset, 0.05);
    EXPECT_EQ(app.gpu->settings.latency_ms, 50.0);
    EXPECT_TRUE(app.gpu->store.save_at.has_value());
    EXPECT_TRUE(logged_line("^live: latency offset 50\\.0 ms$")) << logged();

    midi_input::Event on, off;
    on.key = off.key = 60;
    on.velocity = 100;
    off.kind = midi_input::EventKind::NoteOff;
    off.time = 1.0;
    const std::vector<midi_input::Event> one = {on, off};
    const auto bytes = midi_input::smf::write_smf(one);
    std::ofstream(dir / "one.mid", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ASSERT_TRUE(app.open_file(dir / "one.mid", Clock::now()));
    app.on_key(press(Key::Down));
    app.on_key(press(Key::Down));
    EXPECT_DOUBLE_EQ(app.live->clock.offset, 0.04);
    EXPECT_DOUBLE_EQ(app.gpu->settings.latency_ms, 40.0);
    app.on_key(press(Key::Left));  // a playback key leaves the latency alone
    EXPECT_DOUBLE_EQ(app.gpu->settings.latency_ms, 40.0);
    // Every pass takes the offset from the setting, which the panel edits too.
    app.gpu->settings.latency_ms = -80.0;
    app.live_step(Clock::now());
    EXPECT_EQ(app.live->clock.offset, -0.05);
}
