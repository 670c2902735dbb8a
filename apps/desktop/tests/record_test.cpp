// The take and the live helpers that need no window: feeding and trimming a
// take, the folder chain, new-file naming, the latency step and the probe's
// bookkeeping. Events are packed records: their times are copied before they
// are compared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "desktop/live.hpp"
#include "desktop/record.hpp"
#include "filetest/temp_dir.hpp"

namespace fs = std::filesystem;
using desktop::record::Recorder;
using midi_input::EventKind;

namespace {

// (time, kind, key, channel) of each event; what the trimming decides.
struct Ev {
    double time;
    int kind, key, channel;
    // The defaulted equality compares all four fields, with times compared exactly.
    friend bool operator==(const Ev&, const Ev&) = default;
};

// Velocity and source are left out, so comparisons of trimmed takes ignore them.
std::vector<Ev> brief(const std::vector<midi_input::Event>& events) {
    std::vector<Ev> out;
    for (const auto& e : events) out.push_back({double{e.time}, e.kind, e.key, e.channel});
    return out;
}

// Note-ons get velocity 90 and every other kind gets 0.
std::vector<midi_input::Event> played(const std::vector<Ev>& evs) {
    std::vector<midi_input::Event> out;
    for (const auto& v : evs) {
        midi_input::Event e;
        e.time = v.time;
        e.kind = static_cast<std::uint8_t>(v.kind);
        e.key = static_cast<std::uint8_t>(v.key);
        e.velocity = v.kind == EventKind::NoteOn ? 90 : 0;
        e.channel = static_cast<std::uint8_t>(v.channel);
        out.push_back(e);
    }
    return out;
}

constexpr int On = EventKind::NoteOn, Off = EventKind::NoteOff, Ped = EventKind::Pedal;

class RecordFiles : public ::testing::Test {
protected:
    // dir is initialised from tmp, which works because members are built in declaration order.
    filetest::TempDir tmp{"nivra-record"};
    const fs::path dir = tmp.path();
};

}  // namespace

// The recorder starts at 10.0 with the pedal down on channel 3, which is recorded as a pedal of
// 127 at time 0. Times are kept relative to the start and clamped at 0. Events stay in arrival
// order, unsorted. Closing at 12.0 adds note-offs for sounding notes and a pedal 0 for held
// channels, all at 2.0.
TEST(Recorder, KeepsEveryMessageRelativeToItsStartAndClosesWhatIsHeld) {
    Recorder r = Recorder::begin(10.0, {3});  // started with the pedal down on channel 3
    r.push(10.5, 0, On, 60, 100);
    r.push(9.0, 0, Off, 61, 0);   // earlier than the start (clock rounding): time 0; unmatched, still kept
    r.push(11.0, 1, On, 64, 80);
    r.push(11.25, 3, Ped, 20, 0);  // pedal up on 3
    r.push(11.5, 5, Ped, 64, 0);   // pedal down on 5
    // Only the two note-ons count as notes; the unmatched note-off does not.
    EXPECT_EQ(r.notes, 2u);
    EXPECT_EQ(r.held_pedals, (std::set<std::uint8_t>{5}));
    r.close(12.0);
    EXPECT_TRUE(r.sounding.empty());
    EXPECT_TRUE(r.held_pedals.empty());
    const std::vector<Ev> want = {
        {0.0, Ped, 127, 3}, {0.5, On, 60, 0},   {0.0, Off, 61, 0}, {1.0, On, 64, 1},  {1.25, Ped, 20, 3},
        {1.5, Ped, 64, 5},  {2.0, Off, 60, 0},  {2.0, Off, 64, 1}, {2.0, Ped, 0, 5},
    };
    EXPECT_EQ(brief(r.events), want);
    for (const auto& e : r.events) EXPECT_EQ(e.source, midi_input::Source::File);
}

// trim shifts times so that the earliest note-on is at 0 and drops what came before it. The
// exception is a pedal still down at that moment, which comes back as 127 at time 0 on its
// channel. The duration is the latest shifted time: 4.0 − 1.0 gives 3.0 in the fourth case. A take
// with no note-on gives nothing.
TEST(Recorder, TrimStartsAtTheFirstNoteAndKeepsAPedalStillDownThere) {
    struct Case {
        const char* name;
        std::vector<Ev> take;
        std::optional<std::vector<Ev>> trimmed;  // none: nothing was played
        double duration;
    } cases[] = {
        {"pedal held from the start, still down at the first note",
         {{0.0, Ped, 127, 0}, {2.0, On, 60, 0}, {3.0, Off, 60, 0}},
         {{{0.0, Ped, 127, 0}, {0.0, On, 60, 0}, {1.0, Off, 60, 0}}},
         1.0},
        {"pedal released before the first note leaves nothing before it",
         {{0.5, Ped, 100, 2}, {1.0, Ped, 0, 2}, {2.0, On, 60, 0}, {2.5, Off, 60, 0}},
         {{{0.0, On, 60, 0}, {0.5, Off, 60, 0}}},
         0.5},
        {"pedal pressed before the first note and down at it",
         {{1.0, Ped, 64, 4}, {1.5, Off, 50, 0}, {2.0, On, 60, 0}, {2.0, Ped, 0, 4}},
         {{{0.0, Ped, 127, 4}, {0.0, On, 60, 0}, {0.0, Ped, 0, 4}}},
         0.0},
        {"the first note is the earliest note-on, not the first in order",
         {{3.0, On, 62, 0}, {1.0, On, 60, 0}, {4.0, Off, 60, 0}},
         {{{2.0, On, 62, 0}, {0.0, On, 60, 0}, {3.0, Off, 60, 0}}},
         3.0},
        {"only the pedal was used", {{0.0, Ped, 127, 0}, {1.0, Ped, 0, 0}}, std::nullopt, 0.0},
        {"nothing at all", {}, std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        // The second argument is copied into the take's note count whatever the events hold.
        const auto take = desktop::record::trim(played(c.take), 7);
        ASSERT_EQ(take.has_value(), c.trimmed.has_value()) << c.name;
        if (!take) continue;
        EXPECT_EQ(brief(take->events), *c.trimmed) << c.name;
        EXPECT_EQ(take->duration, c.duration) << c.name;
        EXPECT_EQ(take->notes, 7u) << c.name;
    }
}

// write_new creates the folder with its parents and writes stem.mid. If that name is taken, it
// tries " (2)", " (3)" and so on. A symlink counts as taken, so its target keeps its bytes. A
// folder that cannot be created gives "cannot create <path>: <reason>".
TEST_F(RecordFiles, ANewTakeNeverReplacesAnEarlierFileNorFollowsALink) {
    const std::vector<std::uint8_t> first = {1, 2, 3}, second = {4, 5}, third = {6};
    const fs::path folder = dir / "Music" / "Nivra";  // made with its parents
    auto a = desktop::record::write_new(folder, "Recording 2026-03-01 18.05.09", first);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, folder / "Recording 2026-03-01 18.05.09.mid");
    // A link planted under the next name is skipped, not written through.
    const fs::path target = dir / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, folder / "Recording 2026-03-01 18.05.09 (2).mid");
    auto b = desktop::record::write_new(folder, "Recording 2026-03-01 18.05.09", second);
    auto c = desktop::record::write_new(folder, "Recording 2026-03-01 18.05.09", third);
    ASSERT_TRUE(b && c);
    EXPECT_EQ(*b, folder / "Recording 2026-03-01 18.05.09 (3).mid");
    EXPECT_EQ(*c, folder / "Recording 2026-03-01 18.05.09 (4).mid");
    auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes(*a), "\x01\x02\x03");
    EXPECT_EQ(bytes(*b), "\x04\x05");
    EXPECT_EQ(bytes(target), "keep");

    // A folder that cannot be made names itself and the reason.
    std::ofstream(dir / "plain") << "x";
    // "plain" is a regular file, so no folder can be made beneath it.
    auto d = desktop::record::write_new(dir / "plain" / "Nivra", "Recording", first);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "cannot create " + (dir / "plain" / "Nivra").native() + ": Not a directory");
}

// The order is the music folder, then the documents folder, each from user-dirs.dirs under
// XDG_CONFIG_HOME with $HOME expanded. Then come HOME/Nivra and ./Nivra. Relative or unquoted
// values and other keys are ignored. With no file at all, only the last two remain.
TEST_F(RecordFiles, TakesGoToMusicThenDocumentsThenHomeThenTheCurrentFolder) {
    const std::string home = (dir / "home").native();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    fs::create_directories(dir / "config");
    // The file is rewritten before each call, and the expectations show folders() reading it
    // afresh every time.
    auto dirs = [&](const std::string& text) {
        std::ofstream(dir / "config" / "user-dirs.dirs") << text;
        return desktop::record::folders();
    };
    const fs::path h = dir / "home", here = fs::path(".") / "Nivra";
    EXPECT_EQ(dirs("# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n"),
              (std::vector<fs::path>{h / "Music" / "Nivra", "/srv/docs/Nivra", h / "Nivra", here}));
    // Relative values and unquoted ones name no folder.
    EXPECT_EQ(dirs("XDG_MUSIC_DIR=\"Music\"\nXDG_DOCUMENTS_DIR=$HOME/Docs\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"),
              (std::vector<fs::path>{h / "Nivra", here}));
    fs::remove(dir / "config" / "user-dirs.dirs");
    EXPECT_EQ(desktop::record::folders(), (std::vector<fs::path>{h / "Nivra", here}));
}

// TZ is set to UTC and tzset is called so that local time equals the given instant. The 999 ms are
// dropped, not rounded up to 10 s.
TEST(Recorder, FileNamesCarryTheLocalDateAndTime) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(18) +
                      std::chrono::minutes(5) + std::chrono::seconds(9) + std::chrono::milliseconds(999);
    EXPECT_EQ(desktop::record::file_stem(when), "Recording 2026-03-01 18.05.09");
    ::unsetenv("TZ");
    ::tzset();
}

// offset_from_ms turns milliseconds into seconds clamped to ±0.05, and NaN or infinity give 0.
// latency_step answers only Up and Down, moving 5 ms and clamping: −0.048 − 0.005 = −0.053 becomes
// −0.05.
TEST(LiveHelpers, LatencyOffsetAndArrowSteps) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct {
        double ms, offset;
    } settings[] = {{0, 0}, {20, 0.02}, {80, 0.05}, {-80, -0.05}, {nan, 0}, {inf, 0}};
    for (const auto& c : settings) EXPECT_DOUBLE_EQ(desktop::live::offset_from_ms(c.ms), c.offset) << c.ms;

    using desktop::keys::Key;
    EXPECT_EQ(desktop::live::latency_step(Key::Left, 0.0), std::nullopt);
    EXPECT_EQ(desktop::live::latency_step(Key::Space, 0.0), std::nullopt);
    EXPECT_DOUBLE_EQ(*desktop::live::latency_step(Key::Down, 0.0), -0.005);
    EXPECT_DOUBLE_EQ(*desktop::live::latency_step(Key::Down, -0.048), -0.05);
    // From NaN, a step lands on exactly 0 rather than 0.005.
    EXPECT_EQ(*desktop::live::latency_step(Key::Up, nan), 0.0);
    double offset = 0.0;
    // Ten steps reach the limit and the eleventh stays there, so the exact comparison holds
    // despite float sums.
    for (int i = 0; i < 11; ++i) offset = *desktop::live::latency_step(Key::Up, offset);
    EXPECT_EQ(offset, 0.05);
}

// Probe pitches cycle through 21 to 108 and wrap back to 21. collect moves sent probes into
// pending, and a new probe of a pending pitch replaces the old one at the back. answer removes the
// matching probe and appends the delay in ms: 480 − 474 gives 6. A negative delay becomes 0, and
// an unknown pitch adds no sample.
TEST(LiveHelpers, ProbePitchesCycleAndRepliesAnswerTheirOwnPitch) {
    using desktop::live::Pinger;
    EXPECT_EQ(Pinger::next_pitch(21), 22);
    EXPECT_EQ(Pinger::next_pitch(107), 108);
    EXPECT_EQ(Pinger::next_pitch(108), 21);

    Pinger p;
    p.receiver = std::make_shared<desktop::live::ProbeChannel>();
    const auto t0 = desktop::Clock::now();
    using std::chrono::milliseconds;
    p.receiver->send({21, t0});
    p.receiver->send({22, t0 + milliseconds(237)});
    p.receiver->send({21, t0 + milliseconds(474)});  // a new round of 21 replaces the unanswered one
    p.collect();
    ASSERT_EQ(p.pending.size(), 2u);
    EXPECT_EQ(p.pending[0].pitch, 22);
    EXPECT_EQ(p.pending[1].pitch, 21);
    p.answer(60, t0 + milliseconds(500));  // no probe of that pitch: no sample
    EXPECT_TRUE(p.samples.samples.empty());
    p.answer(21, t0 + milliseconds(480));
    p.answer(22, t0);  // arrived "before" it was sent: 0
    EXPECT_EQ(p.samples.samples, (std::deque<float>{6.0f, 0.0f}));
    EXPECT_TRUE(p.pending.empty());
}
