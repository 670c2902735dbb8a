// The export job in the real shell, in-process: started, refused, cancelled and
// cut short through the pending action and the loop exit, in its sound stage and
// while encoding, with a stand-in encoder named by FFMPEG and a tiny sine
// SoundFont; the two export dialogs through a stand-in zenity.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "desktop/export_job.hpp"
#include "soundtest/sine_font.hpp"
#include "window_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::Clock;
using desktop::export_::Outcome;
using desktop::panel::Action;

namespace {

// Whether a thread of this process named `name` is (or comes to be, within
// seconds) blocked in openat, as a writer opening a FIFO without a reader is.
bool blocked_opening(const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::string comm, call;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            std::ifstream(task.path() / "syscall") >> call;
            if (comm == name && call == std::to_string(SYS_openat)) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A case's name as a test's: its words joined by underscores.
std::string test_name(std::string_view name) {
    std::string out(name);
    std::replace_if(out.begin(), out.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return out;
}

// What the stand-in encoder writes when it ends well: the boxes of a whole MP4
// (ftyp, moov, and the frames' mdat), too small to play but whole.
const std::string kWhole("\0\0\0\x08" "ftyp" "\0\0\0\x08" "moov" "\0\0\0\x0d" "mdatdone\n", 29);

// The videos written under a temporary name in private folders beside `out`
// (and any such folder left empty).
std::vector<fs::path> partials(const fs::path& out) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out.parent_path())) {
        const std::string name = e.path().filename().native();
        if (!name.starts_with(out.filename().native() + ".") || !name.ends_with(".tmp")) continue;
        const std::size_t before = found.size();
        if (e.is_directory())
            for (const auto& inside : fs::directory_iterator(e.path())) found.push_back(inside.path());
        if (found.size() == before) found.push_back(e.path());
    }
    return found;
}

class ExportJob : public window_test::WindowTest {
protected:
    void SetUp() override {
        window_test::WindowTest::SetUp();
        // Notes its arguments, creates its output once the first bytes arrive, as
        // the real encoder does, and writes a whole MP4 (kWhole) at a normal end.
        // STUB_MODE "crash" gives up after a byte ("sidefile" leaves a file of
        // its own beside the video as it does); "full" leaves out the moov box
        // at the end, reports a full disk and exits 0; "stopped" writes the whole
        // file after a byte and exits 255, as the real encoder does on SIGTERM.
        const fs::path stub = dir / "ffmpeg";
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir / "ffmpeg-args").native()
                            << "\nfor last; do :; done\nout=\"${last#file:}\"\n"
                               "head -c 1 > /dev/null || exit 0\n: > \"$out\"\n"
                               "[ \"$STUB_MODE\" = crash ] && { echo 'stub: gave up' >&2; exit 3; }\n"
                               // Fails as a first pass of two would, leaving its side file beside the video.
                               "[ \"$STUB_MODE\" = sidefile ] && { : > \"${out%/*}/ffmpeg2pass-0.log\"; exit 3; }\n"
                               "[ \"$STUB_MODE\" = stopped ] || cat > /dev/null\n"
                               "printf '\\0\\0\\0\\10ftyp' >> \"$out\"\n"
                               "[ \"$STUB_MODE\" = full ] || printf '\\0\\0\\0\\10moov' >> \"$out\"\n"
                               "printf '\\0\\0\\0\\15mdatdone\\n' >> \"$out\"\n"
                               "[ \"$STUB_MODE\" = full ] && echo 'Error writing trailer: No space left on device' >&2\n"
                               "[ \"$STUB_MODE\" = stopped ] && exit 255\n"
                               "exit 0\n";
        fs::permissions(stub, fs::perms::owner_all);
        ::setenv("FFMPEG", stub.c_str(), 1);
        // The export's sound comes from this font (a user's choice wins over
        // any default found near the test program).
        font = dir / "sine.sf2";
        soundtest::write_file(font, soundtest::sine_font());
        app.gpu->settings.soundfont = font.native();
        midi = file("song.mid", window_test::kMidi);
        ASSERT_TRUE(app.open_file(midi, Clock::now()));
        out = dir / "out.mp4";
        app.gpu->form.video = out.native();
    }
    void TearDown() override {
        window_test::WindowTest::TearDown();
        ::unsetenv("FFMPEG");
        ::unsetenv("STUB_MODE");
    }
    void act(Action::Variant action) {
        app.gpu->pending = Action{std::move(action)};
        app.pending_action(Clock::now());
    }
    // Starts an export of the file to `out` through the Export card, or from
    // the command line (`cli`), with small frames: no test here looks at a
    // frame's size, and a 1080p one through llvmpipe (under a sanitizer too)
    // costs a busy machine more than the rest of a test. They are made small
    // before the encoder starts, which the sound's render comes first of.
    void start(bool cli = false) {
        if (cli) {
            ASSERT_TRUE(app.start_export({out, std::nullopt, 0.0, {}}, true).has_value());
        } else {
            act(Action::StartExport{});
        }
        ASSERT_TRUE(app.export_.has_value()) << failure();
        desktop::export_::Job& job = *app.export_;
        ASSERT_FALSE(std::holds_alternative<desktop::export_::Stage::Encoding>(job.stage.value));
        job.video.width = 320;
        job.video.height = 180;
        job.readback = render::readback::Readback(job.video.width, job.video.height, desktop::export_::kSlots);
        job.texture = desktop::export_::FrameTarget(job.video.width, job.video.height);
    }
    // Export steps until the start's helper has answered (within the start's
    // own pass, unless the machine is very busy).
    void until_started() {
        ASSERT_TRUE(app.export_.has_value());
        for (int i = 0; i < 2000 && std::holds_alternative<desktop::export_::Stage::Reserving>(app.export_->stage.value);
             ++i) {
            std::this_thread::sleep_for(5ms);
            steps(1);
            ASSERT_TRUE(app.export_.has_value()) << "ended early: " << failure();
        }
    }
    // Until what the job's deletions leave is gone: a failure leaves them to
    // later passes, and a deletion waited for within its bound may finish
    // after it, on a very busy machine.
    void until_no_partials() {
        for (int i = 0; i < 2000 && !partials(out).empty(); ++i) {
            std::this_thread::sleep_for(5ms);
            app.export_step(loop);
        }
        EXPECT_EQ(partials(out), std::vector<fs::path>{});
    }
    // Export steps until the sound is rendered and the encoder runs.
    void until_encoding() {
        ASSERT_NO_FATAL_FAILURE(until_started());
        for (int i = 0; i < 2000 && std::holds_alternative<desktop::export_::Stage::Sound>(app.export_->stage.value);
             ++i) {
            std::this_thread::sleep_for(5ms);
            steps(1);
            ASSERT_TRUE(app.export_.has_value()) << "ended early: " << failure();
        }
        ASSERT_TRUE(std::holds_alternative<desktop::export_::Stage::Encoding>(app.export_->stage.value));
    }
    // Cancels the running export, which must end as cancelled at `out` with
    // nothing of its own left there, saying it stopped the encoder only when
    // one ran. The cancel itself returns at once; later passes see it end.
    void cancel_removes() {
        const bool encoding =
            app.export_ && std::holds_alternative<desktop::export_::Stage::Encoding>(app.export_->stage.value);
        act(Action::CancelExport{});
        ASSERT_NO_FATAL_FAILURE(until_ended());
        const auto texts = lines.texts({"desktop::export"});
        const auto said = std::find_if(texts.rbegin(), texts.rend(),
                                       [](const std::string& t) { return t.starts_with("export: cancelled at frame"); });
        ASSERT_NE(said, texts.rend());
        EXPECT_EQ(said->find(", ffmpeg stopped, ") != std::string::npos, encoding) << *said;
        EXPECT_FALSE(app.export_.has_value());
        ASSERT_TRUE(app.outcome.has_value());
        const auto* cancelled = std::get_if<Outcome::Cancelled>(&app.outcome->value);
        ASSERT_NE(cancelled, nullptr);
        EXPECT_EQ(cancelled->path, out);
        EXPECT_EQ(cancelled->stays, std::nullopt);
    }
    // Passes, a frame each, until the job has ended: a cancelled one once
    // its encoder is stopped and its video deleted, a failing one once it
    // has seen its failure.
    void until_ended() {
        for (int i = 0; i < 2000 && app.export_; ++i) {
            std::this_thread::sleep_for(5ms);
            steps(1);
        }
        ASSERT_FALSE(app.export_.has_value());
    }
    // Passes until the sound threads of cancelled exports have ended and been collected.
    void collect_renders() {
        for (int i = 0; i < 2000 && !app.export_renders.empty(); ++i) {
            std::this_thread::sleep_for(5ms);
            app.export_step(loop);
        }
        ASSERT_TRUE(app.export_renders.empty());
    }
    std::string failure() const {
        const auto* failed = app.outcome ? std::get_if<Outcome::Failed>(&app.outcome->value) : nullptr;
        return failed ? failed->error : "no failure";
    }
    // One export frame per step: the window frame is always due.
    void steps(int n) {
        for (int i = 0; i < n; ++i) {
            app.gpu->deadline = Clock::now();
            app.export_step(loop);
        }
    }
    // Steps until `frames` are staged. A step that finds the ring full while the
    // encoder still writes a frame stages none and leaves the pass to the
    // window; the next is tried a moment later, as the woken loop would.
    void steps_until(std::uint64_t frames) {
        for (int i = 0; i < 2000 && app.export_ && app.export_->next < frames; ++i) {
            steps(1);
            if (app.export_ && app.export_->held) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(app.export_.has_value()) << "ended early: " << failure();
    }

    fs::path font, midi, out;
};

// An export from the command line, started by the first resume, with an audio
// file so that its encoder starts at once.
class CommandLineExport : public window_test::WindowTest {
protected:
    void before_resume() override {
        const fs::path stub = dir / "ffmpeg";
        std::ofstream(stub) << "#!/bin/sh\ncat > /dev/null\n";
        fs::permissions(stub, fs::perms::owner_all);
        ::setenv("FFMPEG", stub.c_str(), 1);
        app.args.midi = file("song.mid", window_test::kMidi);
        app.args.export_ = dir / "out.mp4";
        app.args.audio = file("take.wav", "RIFF");
    }
    void TearDown() override {
        window_test::WindowTest::TearDown();
        ::unsetenv("FFMPEG");
    }
};

}  // namespace

TEST_F(CommandLineExport, ItsClockStartsOnceTheFileIsOpenAndTheEncoderRuns) {
    ASSERT_TRUE(app.playback.has_value());
    ASSERT_TRUE(app.export_.has_value());
    EXPECT_TRUE(app.cli_export);
    ASSERT_TRUE(std::holds_alternative<desktop::export_::Stage::Encoding>(app.export_->stage.value));
    // Opening the file took its own instant; the time the video takes is counted
    // from a later one.
    EXPECT_GT(app.export_->started, app.playback->status_at);
    EXPECT_EQ(app.export_->encoding_since, app.export_->started);
}

// A command-line export cancelled from its window made no video: the run
// ends as a failure's does, with status 1.
TEST_F(CommandLineExport, ACancelFromItsWindowEndsTheRunWithStatus1) {
    ASSERT_TRUE(app.export_.has_value());
    app.gpu->pending = Action{Action::CancelExport{}};
    app.pending_action(Clock::now());
    for (int i = 0; i < 2000 && app.export_; ++i) {
        std::this_thread::sleep_for(5ms);
        app.export_step(loop);
    }
    ASSERT_FALSE(app.export_.has_value());
    ASSERT_TRUE(app.outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<Outcome::Cancelled>(app.outcome->value));
    EXPECT_TRUE(loop.exiting);
    EXPECT_EQ(app.exit_status, 1);
}

TEST_F(ExportJob, RunningJobRefusesFilesPollsAndCancelRemovesThePartialVideo) {
    app.outcome = Outcome{Outcome::Failed{"an older one"}};
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_FALSE(app.outcome.has_value());  // cleared by the start
    EXPECT_EQ(app.export_->frames, 300u);   // (1 s + 1 s + 3 s fall) x 60

    EXPECT_FALSE(app.open_file(file("other.mid", window_test::kMidi), Clock::now()));
    EXPECT_EQ(app.gpu->file_notice, "An export is running; the file can change when it finishes.");
    app.close_file(Clock::now());
    ASSERT_TRUE(app.playback.has_value());
    EXPECT_EQ(app.playback->path, midi);

    // Encoding, the step stopped at the window's frame with nothing to wait
    // for: the loop polls so that the next step comes at once.
    ASSERT_NO_FATAL_FAILURE(until_encoding());
    EXPECT_FALSE(app.export_->held);
    app.wake(loop);
    EXPECT_EQ(loop.mode, desktop::EventLoop::Mode::Poll);
    ASSERT_NO_FATAL_FAILURE(steps_until(5));
    EXPECT_EQ(app.export_->next, 5u);
    EXPECT_EQ(app.export_->written, 2u);  // the ring holds the last three
    // The encoder writes beside the output, under a temporary name.
    ASSERT_EQ(partials(out), std::vector<fs::path>{app.export_->partial.path()});
    EXPECT_FALSE(fs::exists(out));

    ASSERT_NO_FATAL_FAILURE(cancel_removes());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(partials(out).empty());
    app.wake(loop);
    EXPECT_EQ(loop.mode, desktop::EventLoop::Mode::Wait);

    act(Action::CancelExport{});  // nothing to cancel: nothing changes
    EXPECT_TRUE(std::holds_alternative<Outcome::Cancelled>(app.outcome->value));
    ASSERT_TRUE(app.open_file(midi, Clock::now()));
    EXPECT_FALSE(app.outcome.has_value());  // a new file makes it stale
}

// What was at the output is replaced only by a video the encoder ended well,
// whole or cut short at the exit; every other end leaves it as it was, and no
// partial video beside it. Each end is a test of its own.
namespace {

enum class End { Cancel, Crash, Exit };
enum class Frames { None, Staged, Written };  // before the end: none rendered, staged only, some handed over
struct EndCase {
    const char* name;
    End end;
    Frames frames;
    const char* mode;
    bool replaced;  // by the video; else "precious" stays at the output
};
const EndCase kEnds[] = {
    {"cancelled before a frame went", End::Cancel, Frames::Staged, "", false},
    {"cancelled while encoding", End::Cancel, Frames::Written, "", false},
    {"the encoder gives up", End::Crash, Frames::Staged, "crash", false},
    {"cut short at the exit", End::Exit, Frames::Written, "", true},
    {"a full disk as the exit finishes it", End::Exit, Frames::Written, "full", false},
    {"stopped at the exit before any frame", End::Exit, Frames::None, "", false},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ExportEnd : public ExportJob, public testing::WithParamInterface<EndCase> {};

}  // namespace

TEST_P(ExportEnd, AFileAtTheOutputIsReplacedOnlyByAVideoThatEndedWell) {
    const EndCase& c = GetParam();
    std::ofstream(out) << "precious";
    ::setenv("STUB_MODE", c.mode, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(until_encoding());
    if (c.frames == Frames::None) {
        app.export_->next = 0;  // as if the exit came in the pass the encoder started
        app.export_->pending.clear();
    } else if (c.frames == Frames::Written) {
        ASSERT_NO_FATAL_FAILURE(steps_until(5));
    }
    if (c.end == End::Cancel) {
        ASSERT_NO_FATAL_FAILURE(cancel_removes());
    } else if (c.end == End::Crash) {
        ASSERT_NO_FATAL_FAILURE(until_ended());
        EXPECT_NE(failure().find("ffmpeg said:\n  stub: gave up"), std::string::npos) << failure();
    } else {
        app.exiting();
        EXPECT_FALSE(app.export_.has_value());
    }
    EXPECT_EQ(read(out), c.replaced ? kWhole : "precious");
    until_no_partials();
    ASSERT_NO_FATAL_FAILURE(collect_renders());
}

INSTANTIATE_TEST_SUITE_P(, ExportEnd, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase>& c) { return test_name(c.param.name); });

TEST_F(ExportJob, StartFailuresAreKeptAsTheOutcome) {
    act(Action::StartExport{});
    act(Action::StartExport{});
    ASSERT_TRUE(app.outcome.has_value());
    EXPECT_EQ(std::get<Outcome::Failed>(app.outcome->value).error, "an export is already running");
    act(Action::CancelExport{});
    ASSERT_NO_FATAL_FAILURE(until_ended());

    app.gpu->form.video = midi.native();
    act(Action::StartExport{});
    ASSERT_NO_FATAL_FAILURE(until_ended());  // refused by the start's helper, in this pass or a later one
    EXPECT_EQ(std::get<Outcome::Failed>(app.outcome->value).error,
              "the output " + midi.native() + " is one of the export's inputs");

    app.outcome.reset();
    app.gpu->form.video = "  ";
    act(Action::StartExport{});  // no video path: nothing at all
    EXPECT_FALSE(app.outcome.has_value());
}

TEST_F(ExportJob, ClosingWhileEncodingFinishesTheFileWithWhatWasRendered) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(until_encoding());
    ASSERT_NO_FATAL_FAILURE(steps_until(6));
    const std::uint64_t handed = app.export_->written, staged = app.export_->next;
    ASSERT_GT(handed, 0u);
    // Once the loop exits, the pass renders nothing more: the exit finishes the job at once.
    loop.exit();
    steps(1);
    EXPECT_EQ(app.export_->next, staged);
    app.exiting();
    EXPECT_FALSE(app.export_.has_value());
    EXPECT_EQ(read(out), kWhole);  // the encoder saw the end of its input and ended normally
    EXPECT_EQ(app.exit_status, 0);   // not a command-line export
    // Once a frame has gone, the staged ones are dropped rather than waited for.
    const std::string wrote = "export: wrote " + out.native() + " (" + std::to_string(handed) + " frames";
    const auto texts = lines.texts({"desktop::export"});
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(wrote); }))
        << wrote;
}

// A stop after every frame has been handed over (the encoder finishing, or
// about to) keeps the whole video, status 0; one before that keeps the shorter
// video, status 1. Each a test of its own.
namespace {

struct StopCase {
    const char* name;
    bool every_frame;
    int status;
};
const StopCase kStops[] = {{"every frame handed over", true, 0}, {"frames still to come", false, 1}};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ExportStop : public ExportJob, public testing::WithParamInterface<StopCase> {};

}  // namespace

TEST_P(ExportStop, AStopAfterTheLastFrameWentKeepsTheWholeVideo) {
    const StopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_NO_FATAL_FAILURE(until_encoding());
    app.export_->frames = 8;  // a short video: the test hands over all of it
    const std::uint64_t until = c.every_frame ? 8 : 4;
    for (int i = 0; i < 2000 && app.export_ && app.export_->written < until; ++i) {
        steps(1);
        if (app.export_ && app.export_->held) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(app.export_.has_value()) << "ended before the stop: " << failure();
    app.exiting();
    EXPECT_EQ(read(out), kWhole);
    EXPECT_EQ(app.exit_status, c.status);
    const std::string wrote = "export: wrote " + out.native() + " (" + std::to_string(until) + " frames";
    const auto texts = lines.texts({"desktop::export"});
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.starts_with(wrote) && t.ends_with(", cut short") == !c.every_frame;
    })) << wrote;
}

INSTANTIATE_TEST_SUITE_P(, ExportStop, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<StopCase>& c) { return test_name(c.param.name); });

// A logout signals the program and its encoder together, and the encoder may
// end (finishing its file, exit status 255) before the loop has seen its own
// signal. The export step then leaves the job to the exit, which judges the
// file: the shorter video, status 1. Without a stop it is a failure at once.
// Each stop a test of its own.
namespace {

enum class Stop { None, Pending, Read };
struct UnseenStopCase {
    const char* name;
    Stop stop;
};
const UnseenStopCase kUnseenStops[] = {
    {"a signal still pending for the program, unread by its watcher", Stop::Pending},
    {"a signal the watcher has read", Stop::Read},
    {"no stop", Stop::None},
};

void PrintTo(const UnseenStopCase& c, std::ostream* os) { *os << c.name; }

class ExportUnseenStop : public ExportJob, public testing::WithParamInterface<UnseenStopCase> {};

}  // namespace

TEST_P(ExportUnseenStop, AnEncoderEndedByAStopTheLoopHasNotSeenLeavesItsFileToTheExit) {
    const UnseenStopCase& c = GetParam();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    std::ofstream(out) << "precious";
    ::setenv("STUB_MODE", "stopped", 1);
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_NO_FATAL_FAILURE(until_encoding());
    // As the watcher blocks it and reads it later: a SIGTERM to this thread stays pending.
    if (c.stop == Stop::Pending) {
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
        ASSERT_EQ(::raise(SIGTERM), 0);
    }
    app.stop_requested = [&] { return c.stop == Stop::Read; };
    // Passes until the encoder is seen gone (the export fails) or the job is
    // left for the exit with its encoder gone.
    auto gone = [&] {
        auto* encoding = std::get_if<desktop::export_::Stage::Encoding>(&app.export_->stage.value);
        return encoding && !encoding->encoder->busy().has_value();
    };
    for (int i = 0; i < 2000 && app.export_ && !gone(); ++i) {
        steps(1);
        std::this_thread::sleep_for(5ms);
    }
    steps(1);  // one that sees it gone, if the look above saw it first
    if (c.stop == Stop::None) {
        EXPECT_FALSE(app.export_.has_value());
        EXPECT_NE(failure().find("writing frame "), std::string::npos) << failure();
        EXPECT_EQ(read(out), "precious");
    } else {
        ASSERT_TRUE(app.export_.has_value()) << "failed in the step: " << failure();
        steps(3);  // held, not failed, however many passes come before the exit
        ASSERT_TRUE(app.export_.has_value()) << "failed in the step: " << failure();
        app.exiting();
        EXPECT_EQ(read(out), kWhole);
        EXPECT_EQ(app.exit_status, 1);  // the shorter video
    }
    until_no_partials();
    if (c.stop == Stop::Pending) {
        const timespec now{0, 0};
        EXPECT_EQ(::sigtimedwait(&term, nullptr, &now), SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    }
    app.stop_requested = nullptr;
}

INSTANTIATE_TEST_SUITE_P(, ExportUnseenStop, testing::ValuesIn(kUnseenStops),
                         [](const testing::TestParamInfo<UnseenStopCase>& c) { return test_name(c.param.name); });

TEST_F(ExportJob, TheSoundRendersFirstThenTheEncoderMuxesItsWav) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(until_started());
    desktop::export_::Job& job = *app.export_;
    ASSERT_TRUE(std::holds_alternative<desktop::export_::Stage::Sound>(job.stage.value));
    EXPECT_FALSE(job.encoding_since.has_value());
    ASSERT_TRUE(job.wav.has_value());
    const fs::path wav = job.wav->path();
    EXPECT_TRUE(fs::exists(wav));  // reserved before the render starts
    const auto sound = job.progress(Clock::now()).sound;
    ASSERT_TRUE(sound.has_value());
    EXPECT_GE(*sound, 0.0);
    EXPECT_LE(*sound, 1.0);
    EXPECT_FALSE(fs::exists(dir / "ffmpeg-args"));  // no encoder while the sound renders

    ASSERT_NO_FATAL_FAILURE(until_encoding());
    EXPECT_EQ(app.export_->next, 1u);  // the pass that saw the sound rendered a frame too
    EXPECT_TRUE(app.export_->encoding_since.has_value());
    EXPECT_FALSE(app.export_->progress(Clock::now()).sound.has_value());
    // The whole video's sound, 300 frames = 5 s at 48000 Hz in 32-bit float stereo.
    EXPECT_GE(fs::file_size(wav), 5u * 48000u * 8u);
    const std::string args = read(dir / "ffmpeg-args");
    EXPECT_NE(args.find("pipe:0\n-i\nfile:" + wav.native() + "\n-map\n0:v:0\n-map\n1:a:0\n-af\napad\n-c:a\naac\n"
                        "-b:a\n192k\n-t\n5.000\n"),
              std::string::npos)
        << args;

    steps(3);
    app.exiting();  // finishes the file with the frames so far
    EXPECT_EQ(read(out), kWhole);
    EXPECT_FALSE(fs::exists(wav));
}

// An encoder whose stop takes as long as the test pleases, as a kill of one
// stuck in the kernel on a storage that stopped answering waits its bound: it
// ends once `gone` is written to, and notes on `waited` whether it waited
// out the test's patience instead.
class HeldEncoder final : public ::export_::Encoder {
public:
    HeldEncoder(int gone, int waited) : gone_(gone), waited_(waited) {}
    ~HeldEncoder() override {
        pollfd p{gone_, POLLIN, 0};
        const bool let_go = ::poll(&p, 1, 5000) == 1;
        [[maybe_unused]] const auto n = ::write(waited_, let_go ? "l" : "w", 1);
    }
    ::export_::Video video() const override { return {}; }
    std::expected<void, ::export_::Error> write_frame(std::vector<std::uint8_t>&) override { return {}; }
    std::expected<bool, ::export_::Error> busy() override { return true; }
    void end_input() override {}
    void limit_idle(std::chrono::milliseconds) override {}
    ::export_::Finished finish() override { return {}; }

private:
    int gone_, waited_;
};

// A Cancel never waits for the encoder's stop nor for the deletion: the card
// says what the cancel waits for, later passes see it through, and the
// outcome comes once both are done.
TEST_F(ExportJob, ACancelWaitsForNeitherTheEncodersStopNorTheDeletion) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(until_encoding());
    int gone[2], waited[2];
    ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(waited, O_CLOEXEC), 0);
    auto& encoding = std::get<desktop::export_::Stage::Encoding>(app.export_->stage.value);
    encoding.encoder = std::make_unique<HeldEncoder>(gone[0], waited[1]);  // the stand-in's own encoder goes
    act(Action::CancelExport{});
    ASSERT_TRUE(app.export_.has_value()) << "the cancel waited for the encoder's stop";
    const auto p = app.export_->progress(Clock::now());
    EXPECT_TRUE(p.cancelling && p.stopping);
    steps(3);
    EXPECT_TRUE(app.export_.has_value()) << "the cancel ended before the encoder was stopped";
    ASSERT_EQ(::write(gone[1], "g", 1), 1);
    char how = 0;
    EXPECT_EQ(::read(waited[0], &how, 1), 1);
    EXPECT_EQ(how, 'l') << "the encoder's stop waited for the cancel";
    ASSERT_NO_FATAL_FAILURE(until_ended());
    const auto* cancelled = std::get_if<Outcome::Cancelled>(&app.outcome->value);
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->stays, std::nullopt);
    EXPECT_TRUE(partials(out).empty());
    for (const int fd : {gone[0], gone[1], waited[0], waited[1]}) ::close(fd);
}

TEST_F(ExportJob, CancelWhileTheSoundRendersLeavesNoVideoAndNoWav) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "a file was at the output" : "nothing at the output");
        fs::remove(out);
        if (existed) std::ofstream(out) << "precious";
        act(Action::StartExport{});
        ASSERT_NO_FATAL_FAILURE(until_started());
        ASSERT_TRUE(std::holds_alternative<desktop::export_::Stage::Sound>(app.export_->stage.value));
        const fs::path wav = app.export_->wav->path();
        ASSERT_NO_FATAL_FAILURE(cancel_removes());
        ASSERT_NO_FATAL_FAILURE(collect_renders());
        EXPECT_FALSE(fs::exists(wav));
        EXPECT_EQ(fs::exists(out), existed);
        if (existed) {
            EXPECT_EQ(read(out), "precious");
        }
        EXPECT_FALSE(fs::exists(dir / "ffmpeg-args"));
    }
}

TEST_F(ExportJob, WhileTheSoundRendersTheLoopSleepsAndCancelDoesNotWaitForIt) {
    act(Action::StartExport{});
    ASSERT_NO_FATAL_FAILURE(until_started());
    auto* sound = std::get_if<desktop::export_::Stage::Sound>(&app.export_->stage.value);
    ASSERT_NE(sound, nullptr);
    // In place of the job's render, one whose thread blocks opening its WAV, a
    // FIFO nobody reads yet: it cannot end until the test lets it.
    auto reserved = desktop::sound::reserve_wav_in(dir, app.scratch);
    ASSERT_TRUE(reserved) << reserved.error();
    const fs::path fifo = reserved->path();
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto blocked = desktop::sound::Render::start(font, timeline::Timeline{}, fifo, 0.0, 0.0);
    ASSERT_TRUE(blocked) << blocked.error();
    sound->render = std::move(*blocked);
    app.export_->wav = std::move(*reserved);
    ASSERT_TRUE(blocked_opening("export sound"));

    // Nothing to do until the sound is there: the loop sleeps until the
    // window's next frame (the render's thread wakes it when it is done).
    app.gpu->deadline = Clock::now() + 1s;
    app.export_step(loop);
    ASSERT_TRUE(app.export_.has_value());
    EXPECT_TRUE(app.export_->held);
    app.wake(loop);
    EXPECT_EQ(loop.mode, desktop::EventLoop::Mode::Wait);
    EXPECT_EQ(loop.wake_at, app.gpu->deadline);

    // Reads the FIFO once the cancel has returned, or, should the cancel wait
    // for the thread, after a while, so that the test ends either way.
    std::atomic<bool> returned{false}, released{false};
    std::thread reader([&] {
        for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
        released = true;
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[256];
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
        if (fd >= 0) ::close(fd);
    });
    ASSERT_NO_FATAL_FAILURE(cancel_removes());
    const bool waited = released;
    const bool held = !app.export_renders.empty();
    returned = true;
    reader.join();
    EXPECT_FALSE(waited);
    EXPECT_TRUE(held);
    EXPECT_TRUE(fs::exists(fifo));  // its thread still had it open
    ASSERT_NO_FATAL_FAILURE(collect_renders());
    EXPECT_FALSE(fs::exists(fifo));
}

TEST_F(ExportJob, ClosingWhileTheSoundRendersWritesNothing) {
    const desktop::export_::Request request{out, std::nullopt, 0.0, {}};
    ASSERT_TRUE(app.start_export(request, true).has_value());
    ASSERT_NO_FATAL_FAILURE(until_started());
    ASSERT_TRUE(std::holds_alternative<desktop::export_::Stage::Sound>(app.export_->stage.value));
    const fs::path wav = app.export_->wav->path();
    app.exiting();
    EXPECT_FALSE(app.export_.has_value());
    EXPECT_FALSE(app.outcome.has_value());  // the exit keeps no outcome
    EXPECT_EQ(app.exit_status, 1);          // a command-line export cut short
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(dir / "ffmpeg-args"));
}

TEST_F(ExportJob, ASoundThatCannotRenderFailsTheExport) {
    const fs::path text = file("notes.sf2", "just some text, no RIFF here");
    // Whole up to its preset headers: only the synthesiser's reader finds the fault.
    const fs::path broken = dir / "xhdr.sf2";
    soundtest::write_file(broken, soundtest::sine_font({.sample_headers = "xhdr"}));
    const struct {
        fs::path font;
        std::string reason;
    } cases[] = {
        {text, "not a SoundFont 2 file"},
        {broken, "Expected PDTA sub-chunk 'shdr' found invalid id instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.font.native());
        app.gpu->settings.soundfont = c.font.native();
        act(Action::StartExport{});
        ASSERT_TRUE(app.export_.has_value());
        // Its WAV, once the start's helper has answered (in the start's own
        // pass, unless the machine is very busy: then the render may fail in
        // the pass that sees the answer).
        std::optional<fs::path> wav;
        for (int i = 0; i < 2000 && app.export_; ++i) {
            if (app.export_->wav) wav = app.export_->wav->path();
            std::this_thread::sleep_for(5ms);
            steps(1);
        }
        EXPECT_FALSE(app.export_.has_value());
        EXPECT_EQ(failure(), "rendering the sound: cannot load SoundFont " + c.font.native() + ": " + c.reason);
        if (wav) {
            EXPECT_FALSE(fs::exists(*wav));
        }
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(dir / "ffmpeg-args"));
    }
}

TEST_F(ExportJob, DialogsAnswerIntoTheForm) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path args = dir / "zenity-args";
    std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << args.native()
                                  << "\nprintf '%s\\n' \"$ANSWER\"\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", (bin.native() + ":" + path).c_str(), 1);
    // The stand-in reads ANSWER when it starts.
    auto answer = [&] {
        for (int i = 0; i < 500 && app.gpu->dialog.purpose; ++i) {
            std::this_thread::sleep_for(10ms);
            app.dialog_poll(Clock::now());
        }
        ASSERT_FALSE(app.gpu->dialog.purpose.has_value());
    };

    struct Case {
        const char* chosen;
        std::string video;
    } cases[] = {
        {"/v/clip", "/v/clip.mp4"}, {"/v/clip.mov", "/v/clip.mov.mp4"}, {"/v/clip.MP4", "/v/clip.MP4"}};
    for (const auto& c : cases) {
        ::setenv("ANSWER", c.chosen, 1);
        act(Action::ChooseVideo{});
        ASSERT_EQ(app.gpu->dialog.purpose, desktop::files::DialogPurpose::SaveVideo);
        act(Action::ChooseAudio{});  // one dialog at a time: ignored
        EXPECT_EQ(app.gpu->dialog.purpose, desktop::files::DialogPurpose::SaveVideo);
        answer();
        EXPECT_EQ(app.gpu->form.video, c.video);
    }
    const std::string asked = read(args);
    EXPECT_NE(asked.find("--title=Save the video as\n--save\n--confirm-overwrite\n--file-filter=MP4 video | *.mp4\n"
                         "--filename=" + dir.native() + "/out.mp4\n"),
              std::string::npos)
        << asked;

    ::setenv("ANSWER", "/music/take.flac", 1);
    act(Action::ChooseAudio{});
    ASSERT_EQ(app.gpu->dialog.purpose, desktop::files::DialogPurpose::ChooseAudio);
    answer();
    EXPECT_EQ(app.gpu->form.audio, "/music/take.flac");
    EXPECT_NE(read(args).find("--title=Choose the audio to mux in\n--file-filter=Audio files | *.wav *.flac *.mp3 "
                              "*.m4a *.aac *.ogg *.aiff\n--file-filter=All files | *\n--filename=" + dir.native() + "/\n"),
              std::string::npos)
        << read(args);

    // Closed without a file: the form keeps its text.
    ::setenv("ANSWER", "", 1);
    act(Action::ChooseAudio{});
    ::setenv("PATH", path.c_str(), 1);
    answer();
    EXPECT_EQ(app.gpu->form.audio, "/music/take.flac");
}

// The holder (nivra-hold) of the video at `partial`, stopped: whoever deletes
// the video lets go of it first and waits for the holder's end, so every
// deletion of it waits as on a storage that has stopped answering, until the
// holder is let go on (`answer`, or the guard's end). Held through a pidfd,
// so that only that process is ever continued.
class SilentStorage {
public:
    explicit SilentStorage(const fs::path& partial) {
        fs::path proc;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string comm;
            std::getline(std::ifstream(entry.path() / "comm"), comm);
            std::error_code ec;
            if (comm != "nivra-hold" || fs::read_symlink(entry.path() / "fd" / "3", ec) != partial) continue;
            pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(entry.path().filename().native()), 0));
            proc = entry.path();
            break;
        }
        if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, SIGSTOP, nullptr, 0) != 0) answer();
        // Stopped once its state says so (it is no child of ours to wait
        // for): a let-go sent from here on waits.
        for (int i = 0; pidfd_ >= 0 && i < 2000 && state(proc) != 'T'; ++i) std::this_thread::sleep_for(5ms);
        if (state(proc) != 'T') answer();
    }
    ~SilentStorage() { answer(); }
    SilentStorage(const SilentStorage&) = delete;
    SilentStorage& operator=(const SilentStorage&) = delete;
    bool silent() const { return pidfd_ >= 0; }
    void answer() {
        if (pidfd_ < 0) return;
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGCONT, nullptr, 0);
        ::close(std::exchange(pidfd_, -1));
    }

private:
    // The state letter /proc/PID/stat shows, after the name in parentheses.
    static char state(const fs::path& proc) {
        std::string stat;
        std::getline(std::ifstream(proc / "stat"), stat);
        const auto close = stat.rfind(") ");
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }
    int pidfd_ = -1;
};

class ExportOnSilentStorage : public ExportJob {
protected:
    // Encoding, with the video's holder stopped: its storage answers no
    // deletion from now on.
    std::unique_ptr<SilentStorage> encoding_on_silent_storage() {
        EXPECT_NO_FATAL_FAILURE(start());
        EXPECT_NO_FATAL_FAILURE(until_encoding());
        if (!app.export_) return nullptr;
        partial = app.export_->partial.path();
        auto silent = std::make_unique<SilentStorage>(partial);
        EXPECT_TRUE(silent->silent()) << "no holder holds " << partial;
        return silent;
    }
    // A short video from here (the stand-in ends well), through passes until
    // its encoder has ended and a helper has the file.
    void until_concluding() {
        app.export_->frames = app.export_->next + 2;
        for (int i = 0; i < 2000 && app.export_ &&
                        !std::holds_alternative<desktop::export_::Stage::Concluding>(app.export_->stage.value);
             ++i) {
            std::this_thread::sleep_for(5ms);
            steps(1);
        }
        ASSERT_TRUE(app.export_.has_value()) << failure();
    }
    // Passes until every clean-up has answered.
    void until_cleaned() {
        for (int i = 0; i < 2000 && !app.export_cleanups.empty(); ++i) {
            std::this_thread::sleep_for(5ms);
            app.export_step(loop);
        }
        ASSERT_TRUE(app.export_cleanups.empty());
    }
    bool said(std::string_view part) {
        const auto texts = lines.texts({"desktop::export"});
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    fs::path partial;
};

// A Cancel on a storage that does not answer ends the job once it has not
// answered within the bound: Export is offered at once and another export
// starts, at the same output too, while the deletion waits; once the storage
// answers, the deletion is said, and the card says so while it still shows
// that cancel.
TEST_F(ExportOnSilentStorage, ACancelOnSilentStorageEndsWithinItsBoundAndSaysTheRestOnceItAnswers) {
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another export meanwhile" : "the card still shows the cancel");
        app.outcome.reset();
        auto silent = encoding_on_silent_storage();
        ASSERT_TRUE(silent && silent->silent());
        act(Action::CancelExport{});
        ASSERT_NO_FATAL_FAILURE(until_ended());
        ASSERT_TRUE(app.outcome.has_value());
        const auto* cancelled = std::get_if<Outcome::Cancelled>(&app.outcome->value);
        ASSERT_NE(cancelled, nullptr);
        ASSERT_TRUE(cancelled->stays.has_value());
        EXPECT_EQ(*cancelled->stays, "the partial out.mp4 could not be removed yet: " + desktop::files::shown(partial) +
                                         " is deleted once the output's storage answers");
        EXPECT_NE(app.outcome->pending, 0u);
        EXPECT_TRUE(fs::exists(partial)) << "deleted while its storage was silent";
        if (another) {
            // One that fails, so that its outcome is its own on the card.
            ::setenv("STUB_MODE", "crash", 1);
            ASSERT_NO_FATAL_FAILURE(start());
            ASSERT_NO_FATAL_FAILURE(until_encoding());
            until_ended();
            ::unsetenv("STUB_MODE");
            ASSERT_FALSE(app.export_.has_value());
        }
        silent->answer();
        ASSERT_NO_FATAL_FAILURE(until_cleaned());
        EXPECT_TRUE(said(desktop::files::shown(partial) + " deleted"));
        until_no_partials();
        if (another) {
            EXPECT_NE(failure().find("stub: gave up"), std::string::npos) << "the card shows " << failure();
        } else {
            cancelled = std::get_if<Outcome::Cancelled>(&app.outcome->value);
            ASSERT_NE(cancelled, nullptr);
            EXPECT_EQ(cancelled->stays, std::nullopt);
            EXPECT_EQ(app.outcome->pending, 0u);
        }
        lines.clear();
    }
}

// A Cancel while the video is put in place, on a storage that does not
// answer: the job ends within the bound saying that the earlier file stays
// unless the video was already being put in place, the exit would not finish
// it, and once the storage answers the card says what the helper did (here,
// too late: it had renamed the video before the cancel came).
TEST_F(ExportOnSilentStorage, ACancelWhileTheVideoIsPutInPlaceOnSilentStorageEndsAndSaysTheHelpersAnswerLater) {
    auto silent = encoding_on_silent_storage();
    ASSERT_TRUE(silent && silent->silent());
    ASSERT_NO_FATAL_FAILURE(until_concluding());
    // The helper has renamed the video into place, and waits to let go of it.
    for (int i = 0; i < 2000 && read(out) != kWhole; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(read(out), kWhole);
    act(Action::CancelExport{});
    EXPECT_FALSE(app.exit_finishes_export()) << "a cancelled video is not finished at the exit";
    ASSERT_NO_FATAL_FAILURE(until_ended());
    const auto* cancelled = std::get_if<Outcome::Cancelled>(&app.outcome->value);
    ASSERT_NE(cancelled, nullptr);
    ASSERT_TRUE(cancelled->stays.has_value());
    EXPECT_NE(cancelled->stays->find("stays as it was unless the video was already being put in place"),
              std::string::npos)
        << *cancelled->stays;
    silent->answer();
    ASSERT_NO_FATAL_FAILURE(until_cleaned());
    const auto* wrote = std::get_if<Outcome::Wrote>(&app.outcome->value);
    ASSERT_NE(wrote, nullptr);
    EXPECT_TRUE(wrote->after_cancel);
    EXPECT_TRUE(said("cancelled too late"));
    EXPECT_EQ(read(out), kWhole);
}

// The exit after such a cancel leaves the helper to itself at once rather
// than waiting for the storage as it waits to finish a video: here the
// storage answers only once the exit has had a while, and the exit must have
// said by then that it left the cancel to the helper.
TEST_F(ExportOnSilentStorage, TheExitLeavesACancelToItsHelper) {
    auto silent = encoding_on_silent_storage();
    ASSERT_TRUE(silent && silent->silent());
    ASSERT_NO_FATAL_FAILURE(until_concluding());
    act(Action::CancelExport{});
    std::atomic<bool> exited{false};
    std::thread storage([&] {
        for (int i = 0; i < 3000 && !exited; ++i) std::this_thread::sleep_for(5ms);
        silent->answer();
    });
    app.exiting();
    exited = true;
    storage.join();
    EXPECT_TRUE(said("did not answer the cancel within 1 s"));
    EXPECT_FALSE(said("the exit waits for the output's storage"));
}

// A failure ends the job at once, its deletion left to later passes (so a
// storage that does not answer never holds the window), and what stays of
// the video is named after every failure: here what the encoder left beside it.
TEST_F(ExportOnSilentStorage, AFailureNeverWaitsForTheStorageAndNamesWhatStays) {
    {
        ::setenv("STUB_MODE", "crash", 1);
        auto silent = encoding_on_silent_storage();
        ASSERT_TRUE(silent && silent->silent());
        ASSERT_NO_FATAL_FAILURE(until_ended());
        EXPECT_NE(failure().find("stub: gave up"), std::string::npos) << failure();
        EXPECT_FALSE(app.export_cleanups.empty()) << "the failing pass waited for the deletion";
        EXPECT_TRUE(fs::exists(partial));
        silent->answer();
        ASSERT_NO_FATAL_FAILURE(until_cleaned());
        EXPECT_TRUE(said(desktop::files::shown(partial) + " deleted"));
        until_no_partials();
    }
    ::setenv("STUB_MODE", "sidefile", 1);
    lines.clear();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(until_encoding());
    const fs::path folder = app.export_->partial.path().parent_path();
    ASSERT_NO_FATAL_FAILURE(until_ended());
    ASSERT_NO_FATAL_FAILURE(until_cleaned());
    const std::string stays = "the folder " + desktop::files::shown(folder) + " stays, holding ffmpeg2pass-0.log";
    EXPECT_TRUE(said(stays)) << stays;
    EXPECT_NE(failure().find(stays), std::string::npos) << failure();
    EXPECT_TRUE(fs::exists(folder / "ffmpeg2pass-0.log"));
}
