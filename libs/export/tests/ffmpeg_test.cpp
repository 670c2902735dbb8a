#include "export/ffmpeg.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filetest/temp_dir.hpp"
#include "proctest/pidfd.hpp"
#include "proctest/session_child.hpp"

namespace fs = std::filesystem;
using namespace export_;
using namespace export_::ffmpeg;

namespace {

// A scratch folder with executable scripts in it.
struct Scratch {
    filetest::TempDir tmp{"nivra-ffmpeg"};
    const fs::path dir = tmp.path();
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    fs::path file(const std::string& name, const std::string& text = "") const {
        const fs::path p = dir / name;
        std::ofstream(p) << text;
        return p;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// A stand-in encoder: records its arguments, copies its input into the output
// file named by its last argument ("file:" stripped).
const char* kRecorder =
    "for a; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
    "for last; do :; done\n"
    "exec cat > \"${last#file:}\"";

const Video kTiny{4, 2, 60};

// How long a test waits for what a working fix does at once: a revert fails
// the test in this long, with a message, instead of hanging it.
constexpr std::chrono::seconds kWatchdog{10};

// The encoder's on_idle callback, counted.
struct Idle {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            ++calls;
            cv.notify_all();
        };
    }
    // True once `n` calls in all have come; gives up after kWatchdog.
    bool reached(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kWatchdog, [&] { return calls >= n; });
    }
};

// Runs `call` (which may block on the encoder) on a thread of its own; when it
// has not returned within `limit` the test fails with `what`, and the
// program's group is killed so that the call returns and the test goes on.
template <class Call>
auto within_watchdog(pid_t program, const std::string& what, Call call, std::chrono::seconds limit = kWatchdog) {
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << limit.count() << " s";
        ::kill(-program, SIGKILL);
    }
    return done.get();
}

std::vector<std::uint8_t> frame_of(const Video& v, std::uint8_t fill) {
    return std::vector<std::uint8_t>(v.frame_bytes(), fill);
}

// Sets the idle limit, as an exit does, and waits for the writing to end (the
// `calls`th call of on_idle); the failure's text.
std::string cut_short(Ffmpeg& enc, Idle& idle, int calls, std::chrono::milliseconds limit) {
    enc.limit_idle(limit);
    if (!idle.reached(calls)) return "the writer was not idle within the watchdog's time";
    const auto r = enc.busy();
    return r ? "no failure" : r.error().message;
}

// Whether `ready` turns true within kWatchdog, asked every 10 ms.
template <class Ready>
bool eventually(Ready ready) {
    for (const auto until = std::chrono::steady_clock::now() + kWatchdog; !ready();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(Locate, FollowsTheVariableThenTheExecutableThenPath) {
    Scratch s;
    fs::create_directories(s.dir / "app/bin");
    fs::create_directories(s.dir / "a");
    fs::create_directories(s.dir / "b");
    s.file("app/bin/ffmpeg");
    s.file("b/ffmpeg");
    const fs::path exe = s.dir / "app/bin/desktop";
    const std::string path = (s.dir / "a").native() + ":" + (s.dir / "b").native();

    EXPECT_EQ(locate({std::nullopt, exe, path}).value(), s.dir / "app/bin/ffmpeg");
    EXPECT_EQ(locate({std::nullopt, s.dir / "a/desktop", path}).value(), s.dir / "b/ffmpeg");
    EXPECT_EQ(locate({(s.dir / "b/ffmpeg").native(), exe, path}).value(), s.dir / "b/ffmpeg");

    struct Case {
        const char* name;
        Environment env;
        std::string error;
    } cases[] = {
        {"a folder stops the search", {"/usr/bin", exe, path}, "FFMPEG=/usr/bin is not a file"},
        {"empty", {"", exe, path}, "FFMPEG= is not a file"},
        {"nowhere",
         {std::nullopt, s.dir / "a/desktop", (s.dir / "a").native()},
         "no ffmpeg beside the executable or on PATH; set FFMPEG to its location"},
        {"no PATH", {std::nullopt, std::nullopt, std::nullopt},
         "no ffmpeg beside the executable or on PATH; set FFMPEG to its location"},
    };
    for (const auto& c : cases) {
        const auto r = locate(c.env);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
}

TEST(Locate, AnEmptyPathEntryIsTheCurrentFolder) {
    Scratch s;
    fs::create_directories(s.dir / "late");
    s.file("late/ffmpeg");
    s.file("ffmpeg");
    const auto old = fs::current_path();
    fs::current_path(s.dir);
    const auto r = locate({std::nullopt, std::nullopt, "/nonexistent::" + (s.dir / "late").native()});
    fs::current_path(old);
    EXPECT_EQ(r.value(), fs::path("ffmpeg"));
}

TEST(Arguments, WithoutAudio) {
    const auto a = arguments({1920, 1080, 60}, std::nullopt, "/tmp/out.mp4");
    const std::vector<std::string> want = {
        "-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
        "-video_size", "1920x1080", "-framerate", "60", "-i", "pipe:0", "-vf",
        "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,"
        "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-movflags", "+faststart", "-f", "mp4", "file:/tmp/out.mp4"};
    EXPECT_EQ(a, want);
    // The container is MP4 whatever the name says.
    const auto mkv = arguments({1920, 1080, 60}, std::nullopt, "/tmp/out.mkv");
    ASSERT_EQ(mkv.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(mkv.end() - 3, mkv.end()),
              (std::vector<std::string>{"-f", "mp4", "file:/tmp/out.mkv"}));
}

TEST(Arguments, WithAudio) {
    const auto a = arguments({3840, 2160, 60}, Audio{"/music/take.wav", 0.5, 14.5}, "/tmp/out.mp4");
    ASSERT_EQ(a.size(), 43u);
    const std::vector<std::string> audio_part(a.begin() + 15, a.begin() + 30);
    // The padded sound ends with the picture, whether that is whole or cut short.
    const std::vector<std::string> want = {"-i",  "file:/music/take.wav", "-map", "0:v:0", "-map", "1:a:0",
                                           "-af", "adelay=500:all=1,apad",  "-c:a", "aac",   "-b:a", "192k",
                                           "-t",  "14.500", "-shortest"};
    EXPECT_EQ(audio_part, want);
    EXPECT_EQ(a[10], "3840x2160");
    EXPECT_EQ(a[30], "-vf");
    EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()),
              (std::vector<std::string>{"-f", "mp4", "file:/tmp/out.mp4"}));
}

TEST(Arguments, PathsCannotActAsOptionsOrProtocols) {
    const auto cwd = fs::current_path().native();
    for (const char* name : {"-x.mp4", "http://host/a.mp4", "concat:a|b"}) {
        const auto a = arguments(kTiny, Audio{name, 0, 1}, name);
        EXPECT_EQ(a[16], "file:" + cwd + "/" + name);
        EXPECT_EQ(a.back(), "file:" + cwd + "/" + name);
    }
}

TEST(Arguments, AudioFilterByOffset) {
    struct Case {
        double offset;
        const char* filter;
    } cases[] = {
        {0.0, "apad"},
        {-0.0, "apad"},
        {0.5, "adelay=500:all=1,apad"},
        {0.0004, "adelay=0:all=1,apad"},
        {-1.25, "atrim=start=1.250,asetpts=PTS-STARTPTS,apad"},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_filter(c.offset), c.filter) << c.offset;
}

TEST(Tail, KeepsTheLastTwelveLines) {
    Tail t;
    EXPECT_EQ(t.text(), "");
    for (int i = 1; i <= 20; ++i) t.push("line " + std::to_string(i));
    std::string want;
    for (int i = 9; i <= 20; ++i) {
        if (i > 9) want += '\n';
        want += "line " + std::to_string(i);
    }
    EXPECT_EQ(t.text(), want);
}

TEST(Tail, ReadsLinesLossilyAndCapsThem) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string longline(5000, 'x');
    const std::string input = "first\r\n\nbad \xff byte, \x1b[31mred\n" + longline + "\r\nafter\nunterminated";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    Tail t;
    read_lines(fds[0], -1, t);
    ::close(fds[0]);
    EXPECT_TRUE(t.wait_closed(std::chrono::milliseconds(0)));
    // Each line escaped (it reaches the log); the lines joined by line breaks.
    EXPECT_EQ(t.text(), "first\n\nbad \xEF\xBF\xBD byte, \\u{1b}[31mred\n" + std::string(4096, 'x') + "\nafter\nunterminated");
}

// A stop makes the reader read what the pipe holds by then and end: a
// program's last words, written before it ended or was killed, are kept
// however late the reader got to them, and nothing that still holds the pipe
// open (quiet, or writing on) keeps the reader from ending.
TEST(Tail, AStoppedReaderKeepsWhatThePipeHoldsAndEnds) {
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::write(stop[1], "s", 1), 1);  // stopped before it reads anything
    const auto read_stopped = [&](int fd, Tail& tail) {
        auto done = std::async(std::launch::async, [&] { read_lines(fd, stop[0], tail); });
        return done.wait_for(kWatchdog) == std::future_status::ready;
    };
    {
        SCOPED_TRACE("held open, quiet");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string said = "[libx264 @ 0x1] frame I:1\nflushing\ncut off mid-";
        ASSERT_EQ(::write(fds[1], said.data(), said.size()), static_cast<ssize_t>(said.size()));
        Tail t;
        const bool ended = read_stopped(fds[0], t);
        ::close(fds[1]);  // lets a reader that waits for the end go
        ASSERT_TRUE(ended) << "the stopped reader waited for the pipe's end";
        EXPECT_EQ(t.text(), "[libx264 @ 0x1] frame I:1\nflushing\ncut off mid-");
        EXPECT_TRUE(t.wait_closed(std::chrono::milliseconds(0)));
        ::close(fds[0]);
    }
    {
        SCOPED_TRACE("held open by a process that writes on");
        auto yes = process::Child::spawn({"yes", "more"}, {process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null});
        ASSERT_TRUE(yes.has_value()) << yes.error();
        const process::Fd out = yes->take_stdout();
        pollfd writing[1] = {{out.get(), POLLIN, 0}};
        ASSERT_EQ(::poll(writing, 1, static_cast<int>(std::chrono::milliseconds(kWatchdog).count())), 1);
        Tail t;
        EXPECT_TRUE(read_stopped(out.get(), t)) << "the stopped reader read on for as long as the writer wrote";
        yes->kill();
        EXPECT_EQ(t.text().substr(0, 4), "more");
    }
    ::close(stop[0]);
    ::close(stop[1]);
}

TEST(Ffmpeg, WritesFramesAndFinishes) {
    Scratch s;
    const auto program = s.script("ffmpeg", kRecorder);
    const auto out = s.dir / "out.mp4";
    auto enc = Ffmpeg::start(program, kTiny, std::nullopt, out);
    ASSERT_TRUE(enc.has_value()) << enc.error().message;
    EXPECT_EQ((*enc)->video().width, 4u);
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto frame = frame_of(kTiny, i);
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());
    }
    const auto done = (*enc)->finish();
    EXPECT_TRUE(done.ended_well) << done.how;
    EXPECT_EQ(done.how, "ffmpeg ended with exit status 0");
    EXPECT_EQ(done.frames, 3u);
    const std::string bytes = s.read("out.mp4");
    EXPECT_EQ(bytes.size(), 3 * kTiny.frame_bytes());
    EXPECT_EQ(bytes.substr(32, 32), std::string(32, '\x01'));
    EXPECT_EQ(s.read("args").substr(0, 13), "-hide_banner\n");

    auto frame = frame_of(kTiny, 0);
    const auto late = (*enc)->write_frame(frame);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "encoder already finished");
}

// Given the output's folder as a descriptor, the program writes through it:
// its last argument is "file:/proc/self/fd/3/NAME" and its descriptor 3 is
// that folder, so that no rename of the folder's path redirects the file.
TEST(Ffmpeg, TheOutputGoesThroughTheFoldersDescriptor) {
    Scratch s;
    fs::create_directory(s.dir / "chosen");
    const base::file::Fd folder(::open((s.dir / "chosen").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The folder moves away once it is held: the output's path names no folder any more.
    fs::rename(s.dir / "chosen", s.dir / "moved");
    auto enc = Ffmpeg::start(s.script("ffmpeg", kRecorder), kTiny, std::nullopt, s.dir / "chosen" / "video.mp4",
                             {.on_idle = {}, .output_folder = folder.get()});
    ASSERT_TRUE(enc.has_value()) << enc.error().message;
    for (std::uint8_t i = 0; i < 2; ++i) {
        auto frame = frame_of(kTiny, i);
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());
    }
    const auto done = within_watchdog((*enc)->pid(), "finish", [&] { return (*enc)->finish(); });
    EXPECT_TRUE(done.ended_well) << done.how;
    const std::string args = s.read("args");
    const auto last = args.rfind('\n', args.size() - 2);
    EXPECT_EQ(args.substr(last == std::string::npos ? 0 : last + 1), "file:/proc/self/fd/3/video.mp4\n");
    EXPECT_EQ(s.read("moved/video.mp4").size(), 2 * kTiny.frame_bytes());
    EXPECT_FALSE(fs::exists(s.dir / "chosen"));
}

TEST(Ffmpeg, RefusesAFrameOfTheWrongSize) {
    Scratch s;
    auto enc = Ffmpeg::start(s.script("ffmpeg", kRecorder), {1920, 1080, 60}, std::nullopt, s.dir / "o.mp4");
    ASSERT_TRUE(enc.has_value());
    std::vector<std::uint8_t> short_frame(8294399);
    const auto r = (*enc)->write_frame(short_frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "frame is 8294399 bytes, 1920x1080 BGRA needs 8294400");
    EXPECT_EQ((*enc)->frames(), 0u);
}

TEST(Ffmpeg, StartFailures) {
    Scratch s;
    const auto not_exec = s.file("ffmpeg-text", "not a program");
    auto r = Ffmpeg::start(not_exec, kTiny, std::nullopt, s.dir / "o.mp4");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "cannot start " + not_exec.native() + ": Permission denied");

    const auto program = s.script("ffmpeg", kRecorder);
    r = Ffmpeg::start(program, kTiny, Audio{s.dir / "missing.wav", 0, 1}, s.dir / "o.mp4");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "audio file " + (s.dir / "missing.wav").native() + " does not exist");
    r = Ffmpeg::start(program, kTiny, Audio{s.dir, 0, 1}, s.dir / "o.mp4");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(s.dir / "args"));  // nothing was started
}

TEST(Ffmpeg, AFailedExitCarriesTheLastTwelveLines) {
    Scratch s;
    const auto program = s.script("ffmpeg", "cat > /dev/null\nfor i in $(seq 1 20); do echo \"problem $i\" >&2; done\nexit 1");
    auto enc = Ffmpeg::start(program, kTiny, std::nullopt, s.dir / "o.mp4");
    ASSERT_TRUE(enc.has_value());
    auto frame = frame_of(kTiny, 0);
    ASSERT_TRUE((*enc)->write_frame(frame).has_value());
    const auto r = (*enc)->finish();
    EXPECT_FALSE(r.ended_well);
    EXPECT_EQ(r.how, "ffmpeg failed: exit status 1");
    // Each quoted line indented, so none can pass for a log entry.
    std::string want = "\nffmpeg said:";
    for (int i = 9; i <= 20; ++i) want += "\n  problem " + std::to_string(i);
    EXPECT_EQ(r.said, want);
}

// How the program ended is reported, not judged by its words: one that
// recovers from a damaged input says so and exits 0, and whether it wrote
// anything is its file's to tell (the caller looks).
TEST(Ffmpeg, TheProgramsEndIsReportedAsItWas) {
    const struct Case {
        const char* name;
        const char* script;
        bool ended_well;
        std::string how, said;
    } cases[] = {
        {"recovered from damaged input",
         "cat > /dev/null\necho '[mp3float @ 0x1] Header missing' >&2\nexit 0", true,
         "ffmpeg ended with exit status 0", "\nffmpeg said:\n  [mp3float @ 0x1] Header missing"},
        {"wrote nothing", "cat > /dev/null", true, "ffmpeg ended with exit status 0", ""},
        {"stopped by a signal it handles", "trap 'exit 255' TERM\ncat > /dev/null\nkill -TERM $$", false,
         "ffmpeg failed: exit status 255", ""},
        {"killed", "cat > /dev/null\nkill -KILL $$", false, "ffmpeg failed: killed by signal 9 (Killed)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        auto enc = Ffmpeg::start(s.script("ffmpeg", c.script), kTiny, std::nullopt, s.dir / "o.mp4");
        ASSERT_TRUE(enc.has_value());
        auto frame = frame_of(kTiny, 1);
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());
        const auto r = within_watchdog((*enc)->pid(), "finish", [&] { return (*enc)->finish(); });
        EXPECT_EQ(r.ended_well, c.ended_well);
        EXPECT_EQ(r.how, c.how);
        EXPECT_EQ(r.said, c.said);
        EXPECT_EQ(r.frames, 1u);
    }
}

// An encoder that goes before the last frame fails the next write with how it
// went: a broken pipe after an error exit, the frames it took after a clean
// one, the signal that killed it. SIGPIPE stays at its default: writing to an
// encoder that has gone is an error, never the end of the process.
TEST(Ffmpeg, AnEncoderThatGoesEarlyFailsTheNextWriteSayingHow) {
    ::signal(SIGPIPE, SIG_DFL);
    const struct Case {
        const char* script;
        std::string after_index;  // the message after "writing frame {n}"
    } cases[] = {
        {"echo 'Unknown encoder' >&2\nexit 1", ": Broken pipe\nffmpeg said:\n  Unknown encoder"},
        {"head -c 64 > /dev/null", ": ffmpeg ended (exit status 0) after taking 2 frames"},
        {"head -c 64 > /dev/null\necho 'about to crash' >&2\nulimit -c 0\nkill -SEGV $$",
         ": ffmpeg failed: killed by signal 11 (Segmentation fault)\nffmpeg said:\n  about to crash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Scratch s;
        auto enc = Ffmpeg::start(s.script("ffmpeg", c.script), kTiny, std::nullopt, s.dir / "o.mp4");
        ASSERT_TRUE(enc.has_value());
        // The pipe holds many frames before the program's end shows.
        std::expected<void, Error> r;
        auto frame = frame_of(kTiny, 0);
        for (int i = 0; i < 100000 && r.has_value(); ++i) {
            frame.resize(kTiny.frame_bytes());  // the buffer that comes back is spent
            r = (*enc)->write_frame(frame);
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "writing frame " + std::to_string((*enc)->frames()) + c.after_index);
    }
}

// A program that writes through its descriptor 3 and cannot open its output
// there (a wrapper closed that descriptor: "No such file or directory"; or
// opened another file as it: "Not a directory") fails saying that a wrapper
// must keep descriptor 3 open, whether its end shows at a frame's write or
// at the finish; no other failure says so, a full disk's that names the path
// neither. The lines are those Debian 12's ffmpeg 5.1 prints, and the form of
// later versions.
TEST(Ffmpeg, AFailureToOpenTheOutputThroughDescriptor3SaysWhatAWrapperMustDo) {
    ::signal(SIGPIPE, SIG_DFL);
    const std::string hint =
        "\nthe encoder could not reach its output through descriptor 3: a wrapper that runs it must keep descriptor 3 "
        "open (sudo closes it unless allowed to keep it with -C 4)";
    const std::string url = "file:/proc/self/fd/3/o.mp4";
    const struct Case {
        const char* name;
        std::vector<std::string> said;
        bool at_a_write;    // it ends after one frame, so a later write fails; else at the end of its input
        bool through_fd3 = true;
        bool hinted = true;
    } cases[] = {
        {"descriptor 3 closed (sudo)", {url + ": No such file or directory"}, true},
        {"descriptor 3 another file", {url + ": Not a directory"}, false},
        {"a later version's words",
         {"[out#0/mp4 @ 0x55d0c8a1e240] Error opening output " + url + ": No such file or directory",
          "Error opening output file " + url + ".", "Error opening output files: No such file or directory"},
         true},
        {"a full disk", {"Error writing trailer of " + url + ": No space left on device",
                         "Error closing file " + url + ": No space left on device"},
         false, true, false},
        {"a folder it may not write in", {url + ": Permission denied"}, true, true, false},
        {"the same words, no descriptor 3 given", {url + ": Not a directory"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        std::string script = c.at_a_write ? "head -c " + std::to_string(kTiny.frame_bytes()) + " > /dev/null\n"
                                          : std::string("cat > /dev/null\n");
        std::string quoted = "\nffmpeg said:";
        for (const auto& line : c.said) {
            script += "echo '" + line + "' >&2\n";
            quoted += "\n  " + line;
        }
        script += "exit 1";
        const base::file::Fd folder(::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        auto enc = Ffmpeg::start(s.script("ffmpeg", script), kTiny, std::nullopt, s.dir / "o.mp4",
                                 {.on_idle = {}, .output_folder = c.through_fd3 ? folder.get() : -1});
        ASSERT_TRUE(enc.has_value()) << enc.error().message;
        const std::string want = quoted + (c.hinted ? hint : "");
        if (c.at_a_write) {
            std::expected<void, Error> r;
            auto frame = frame_of(kTiny, 0);
            for (int i = 0; i < 100000 && r.has_value(); ++i) {
                frame.resize(kTiny.frame_bytes());
                r = (*enc)->write_frame(frame);
            }
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, "writing frame " + std::to_string((*enc)->frames()) + ": Broken pipe" + want);
        } else {
            auto frame = frame_of(kTiny, 0);
            ASSERT_TRUE((*enc)->write_frame(frame).has_value());
            const auto done = within_watchdog((*enc)->pid(), "finish", [&] { return (*enc)->finish(); });
            EXPECT_EQ(done.how, "ffmpeg failed: exit status 1");
            EXPECT_EQ(done.said, want);
        }
    }
}

TEST(Ffmpeg, AFrameIsHandedOverWithoutWaitingForTheProgram) {
    Scratch s;
    // Takes nothing from its input and ignores SIGTERM.
    const auto program = s.script("ffmpeg", "trap '' TERM\necho stuck >&2\nsleep 60");
    Idle idle;
    auto enc = Ffmpeg::start(program, {1920, 1080, 60}, std::nullopt, s.dir / "o.mp4", {.on_idle = idle.callback()});
    ASSERT_TRUE(enc.has_value());
    // Not reaped while it runs, so the id is still its own.
    const base::file::Fd program_end(proctest::pidfd_open((*enc)->pid()));
    ASSERT_TRUE(program_end);

    std::vector<std::uint8_t> frame(1920 * 1080 * 4, 7);
    ASSERT_TRUE((*enc)->write_frame(frame).has_value());  // a whole frame, far more than the pipe holds
    EXPECT_TRUE(frame.empty());                            // the spent buffer of no earlier frame
    for (int i = 0; i < 10; ++i) {
        const auto busy = (*enc)->busy();
        ASSERT_TRUE(busy.has_value());
        EXPECT_TRUE(*busy);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ((*enc)->frames(), 0u);

    // An idle limit set while the frame is on its way stops a program that
    // does nothing; the message names the wait that passed.
    const std::string error = cut_short(**enc, idle, 1, std::chrono::milliseconds(100));
    EXPECT_TRUE(std::regex_match(error, std::regex("writing frame 0: the encoder took no data in \\d+\\.\\d s and did "
                                                   "nothing at all in its last \\d+\\.\\d s \\(the limit at an exit "
                                                   "is 0\\.1 s\\)\nffmpeg said:\n  stuck")))
        << error;
    EXPECT_TRUE(proctest::reaped(program_end.get()));  // killed, and not left a zombie
    frame.assign(1920 * 1080 * 4, 0);
    EXPECT_EQ((*enc)->write_frame(frame).error().message, "encoder already finished");
}

TEST(Ffmpeg, TheEndOfTheInputIsWaitedForOnTheWriterThread) {
    Scratch s;
    // Reads everything, then ends only when the test says so, as an encoder
    // flushing its last frames.
    const fs::path word = s.dir / "word";
    ASSERT_EQ(::mkfifo(word.c_str(), 0600), 0);
    const auto program =
        s.script("ffmpeg", "for last; do :; done\ncat > \"${last#file:}\"\nread w < \"" + word.native() + "\"");
    Idle idle;
    auto enc = Ffmpeg::start(program, kTiny, std::nullopt, s.dir / "o.mp4", {.on_idle = idle.callback()});
    ASSERT_TRUE(enc.has_value());
    auto frame = frame_of(kTiny, 1);
    ASSERT_TRUE((*enc)->write_frame(frame).has_value());
    ASSERT_TRUE(idle.reached(1));
    (*enc)->end_input();
    EXPECT_TRUE((*enc)->busy().value());  // still ending
    {
        std::ofstream(word) << "end\n";  // opening waits for the program to read the word
    }
    ASSERT_TRUE(idle.reached(2));
    EXPECT_FALSE((*enc)->busy().value());
    const auto done = (*enc)->finish();
    EXPECT_TRUE(done.ended_well) << done.how;
    EXPECT_EQ(done.frames, 1u);
    EXPECT_EQ(s.read("o.mp4").size(), kTiny.frame_bytes());
}

namespace {

// The states of the threads of process `pid` named `name` ('S', 'R', ...).
std::vector<char> thread_states(pid_t pid, const std::string& name) {
    std::vector<char> states;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string comm, stat;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        std::getline(std::ifstream(task.path() / "stat"), stat);
        if (comm != name) continue;
        if (const auto st = process::parse_stat(stat)) states.push_back(st->state);
    }
    return states;
}

std::size_t threads_here() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

// The limits count the time the program ran. A user who stops it (Ctrl+Z)
// stops neither the encoder, which runs in its own process group, nor the
// wall clock: here a forked copy of the test runs the export, and is stopped
// (SIGSTOP) while its writer waits for the encoder's end, for longer than the
// end limit; let go (SIGCONT), it sees the encoder, which was told to end
// meanwhile, end, and the export ends well.
TEST(Ffmpeg, AStopOfTheProgramIsNotHeldAgainstTheEncoder) {
    Scratch s;
    const fs::path input_ended = s.dir / "input-ended", word = s.dir / "word";
    ASSERT_EQ(::mkfifo(word.c_str(), 0600), 0);
    // Held open here both ways: the stand-in's open of it never waits, and the
    // word waits in it until read, whether or not the stand-in is there.
    const base::file::Fd word_fd(::open(word.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(word_fd);
    // Reads its input to the end, says so, then ends once it has the test's word.
    const auto program = s.script("ffmpeg", "for last; do :; done\ncat > \"${last#file:}\"\n: > \"" +
                                                input_ended.native() + "\"\nread w < \"" + word.native() + "\"");
    constexpr std::chrono::milliseconds kLimit{3000};
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The copy holds no lock that another thread of this process held at the fork.
    ASSERT_EQ(threads_here(), 1u);
    // A forked copy in a session of its own, killed and reaped when the test leaves it early.
    auto exporter = proctest::SessionChild::fork();
    if (exporter.pid() == 0) {
        ::close(report[0]);
        std::string how = "the encoder did not start";
        bool well = false;
        if (auto enc = Ffmpeg::start(program, kTiny, std::nullopt, s.dir / "o.mp4", {.on_idle = {}, .end_limit = kLimit})) {
            auto frame = frame_of(kTiny, 2);
            how = "the frame was refused";
            if ((*enc)->write_frame(frame)) {
                const auto done = (*enc)->finish();
                how = done.how;
                well = done.ended_well;
            }
        }
        const bool told = ::write(report[1], how.data(), how.size()) == static_cast<ssize_t>(how.size());
        ::_exit(well && told ? 0 : 1);
    }
    ::close(report[1]);
    const base::file::Fd report_end(report[0]);
    ASSERT_GT(exporter.pid(), 0);

    // The stand-in read its input to the end, which the writer closed as its
    // wait for the end began; that wait sleeps in its poll when the thread does.
    ASSERT_TRUE(eventually([&] { return fs::exists(input_ended); })) << "the stand-in never saw its input end";
    ASSERT_TRUE(eventually([&] { return thread_states(exporter.pid(), "ffmpeg frames") == std::vector<char>{'S'}; }))
        << "the writer never slept in its wait for the end";
    ASSERT_TRUE(exporter.stop(kWatchdog)) << "the copy did not stop";
    // A stop: how long it lasts is the point, not a wait for something.
    std::this_thread::sleep_for(kLimit + std::chrono::seconds(2));
    exporter.resume();
    ASSERT_EQ(::write(word_fd.get(), "end\n", 4), 4);

    const auto ended = exporter.ended_within(kWatchdog);
    ASSERT_TRUE(ended.has_value()) << "the export did not end within the watchdog's time";
    char how[512];
    const ssize_t n = ::read(report_end.get(), how, sizeof how);
    const std::string told(how, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << told;
    EXPECT_EQ(told, "ffmpeg ended with exit status 0");
    EXPECT_EQ(s.read("o.mp4").size(), kTiny.frame_bytes());
}

TEST(Ffmpeg, AnEncoderThatDoesNothingAfterItsInputIsStopped) {
    Scratch s;
    // Reads all its input, then lingers, deaf to SIGTERM; "lingers" marks that
    // it has said its word and does nothing more.
    const fs::path lingers = s.dir / "lingers";
    const auto program = s.script(
        "ffmpeg", "trap '' TERM\ncat > /dev/null\necho flushing >&2\n: > \"" + lingers.native() + "\"\nsleep 60");
    for (const bool by_finish : {false, true}) {
        SCOPED_TRACE(by_finish ? "finish" : "busy");
        fs::remove(lingers);
        Idle idle;
        auto enc = Ffmpeg::start(program, kTiny, std::nullopt, s.dir / "o.mp4", {.on_idle = idle.callback()});
        ASSERT_TRUE(enc.has_value());
        const base::file::Fd program_end(proctest::pidfd_open((*enc)->pid()));
        ASSERT_TRUE(program_end);
        auto frame = frame_of(kTiny, 1);
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());
        (*enc)->end_input();
        // The limit is set once the program lingers: before that, its last
        // words may still be on their way (a busy machine can hold its shell
        // back longer than the limit), and the limit would judge that wait.
        for (int i = 0; i < 1000 && !fs::exists(lingers); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(lingers)) << "the stand-in never reached its linger";
        // The exit's idle limit; the end limit itself is two minutes.
        (*enc)->limit_idle(std::chrono::milliseconds(200));
        std::string message;
        if (by_finish) {
            const auto r = within_watchdog((*enc)->pid(), "finish", [&] { return (*enc)->finish(); });
            EXPECT_FALSE(r.ended_well);
            message = r.how + r.said;
        } else {
            // The frame went (1), then the wait for the end gave up (2).
            ASSERT_TRUE(idle.reached(2)) << "the wait for the end did not give up within the watchdog's time";
            const auto busy = (*enc)->busy();
            ASSERT_FALSE(busy.has_value());
            message = busy.error().message;
        }
        EXPECT_TRUE(std::regex_match(message,
                                     std::regex("the encoder did not end within \\d+\\.\\d s after its input ended "
                                                "and did nothing at all in its last \\d+\\.\\d s \\(the limit at "
                                                "an exit is 0\\.2 s\\)\nffmpeg said:\n  flushing")))
            << message;
        EXPECT_TRUE(proctest::reaped(program_end.get()));  // killed, and not left a zombie
    }
}

// The idle limit is measured from the program's last sign of work, never from
// the start of the wait: an encoder busy with its lookahead before it takes a
// frame, or writing the file's end after its input, finishes well past it. Its
// work is its whole process group's: run by a wrapper script that waits for
// it (no exec), it works all the same.
TEST(Ffmpeg, TheIdleLimitLetsAnEncoderThatWorksFinish) {
    Scratch s;
    // Works for 0.5 s of its own CPU time (so for longer than the limit,
    // however busy the machine), then takes its input; or takes its input,
    // then works.
    const std::string work = "import sys, time\nwhile time.process_time() < 0.5: pass\n";
    const std::string take = "data = sys.stdin.buffer.read()\nopen(sys.argv[-1][5:], 'wb').write(data)\n";
    const fs::path before = s.file("before.py", work + take), after = s.file("after.py", "import sys, time\n" + take + work);
    const auto run = [&](const fs::path& py, bool exec) {
        return (exec ? "exec " : "") + std::string("/usr/bin/python3 \"") + py.native() + "\" \"$@\"" + (exec ? "" : "\n:");
    };
    const struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"works before taking its frame", run(before, true)},
        {"works after its input ended", run(after, true)},
        {"behind a wrapper, works before taking its frame", run(before, false)},
        {"behind a wrapper, works after its input ended", run(after, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = s.script("ffmpeg", c.body);
        auto enc = Ffmpeg::start(program, kTiny, std::nullopt, s.dir / "o.mp4");
        ASSERT_TRUE(enc.has_value());
        auto frame = frame_of(kTiny, 3);
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());
        (*enc)->limit_idle(std::chrono::milliseconds(300));
        // The work is counted in CPU time: a busy machine may stretch it far in
        // wall time, so the watchdog only stands guard against a hang.
        const auto done = within_watchdog((*enc)->pid(), "finish", [&] { return (*enc)->finish(); },
                                          std::chrono::seconds(120));
        EXPECT_TRUE(done.ended_well) << done.how;
        EXPECT_EQ(done.frames, 1u);
        EXPECT_EQ(s.read("o.mp4").size(), kTiny.frame_bytes());
    }
}

TEST(Ffmpeg, AnEncoderThatTricklesIsStalled) {
    Scratch s;
    // Takes 4 KiB every 200 ms: never idle for long, yet far from a 1080p
    // frame in the second a frame may take here. It is reading when the frame comes.
    const fs::path ready = s.dir / "ready";
    const auto program =
        s.script("ffmpeg", ": > \"" + ready.native() + "\"\nwhile head -c 4096 > /dev/null; do sleep 0.2; done");
    Idle idle;
    auto enc = Ffmpeg::start(program, {1920, 1080, 60}, std::nullopt, s.dir / "o.mp4",
                             {.on_idle = idle.callback(), .frame_limit = std::chrono::milliseconds(1000)});
    ASSERT_TRUE(enc.has_value());
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    std::vector<std::uint8_t> frame(1920 * 1080 * 4, 7);
    ASSERT_TRUE((*enc)->write_frame(frame).has_value());
    // Counted from the frame's start, not from the last bytes taken.
    ASSERT_TRUE(idle.reached(1)) << "a trickling encoder was not stalled within the watchdog's time";
    const auto busy = (*enc)->busy();
    ASSERT_FALSE(busy.has_value());
    // The span is the limit or more, however late a busy machine let the writer
    // look; the bytes are what the trickle took by then ("no data" only when the
    // machine gave it no turn at all in that span).
    std::smatch m;
    const std::string& message = busy.error().message;
    ASSERT_TRUE(std::regex_match(message, m,
                                 std::regex("writing frame 0: the encoder took (?:[1-9]\\d* bytes, less than a frame "
                                            "of 8294400,|no data) in (\\d+\\.\\d) s \\(the limit for a frame is 1 s\\)")))
        << message;
    EXPECT_GE(std::stod(m[1].str()), 1.0) << message;
}

TEST(Ffmpeg, DroppingAnUnfinishedEncoderKillsIt) {
    Scratch s;
    const auto program = s.script("ffmpeg", "trap '' TERM\nsleep 60");
    base::file::Fd program_end;
    {
        auto enc = Ffmpeg::start(program, {1920, 1080, 60}, std::nullopt, s.dir / "o.mp4");
        ASSERT_TRUE(enc.has_value());
        program_end.reset(proctest::pidfd_open((*enc)->pid()));
        ASSERT_TRUE(program_end);
        std::vector<std::uint8_t> frame(1920 * 1080 * 4);
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());  // on its way when the encoder goes
    }
    EXPECT_TRUE(proctest::reaped(program_end.get()));
}

// A /bin/sh wrapper that does not exec its encoder: Debian's sh clears the
// signal mask of what it forks, so a session's SIGTERM to the encoder's group
// ends the shell at once and reaches the encoder, which then takes its time
// to finish a whole file. The file is judged only once the whole group has
// ended, whether the signal found the encoder after its input ended or while
// a frame was on its way (it then stops reading). The stand-in closes its
// standard error, so that nothing but that wait holds the end back.
TEST(Ffmpeg, TheWholeGroupHasEndedBeforeTheFileIsJudged) {
    Scratch s;
    const fs::path ready = s.dir / "ready";
    s.file("encoder.py",
           "import os, signal, sys, time\n"
           "mode, out = sys.argv[1], sys.argv[-1][len('file:'):]\n"
           "termed = []\n"
           "signal.signal(signal.SIGTERM, lambda *_: termed.append(1))\n"
           "os.dup2(os.open(os.devnull, os.O_WRONLY), 2)\n"
           "open('" + ready.native() + "', 'w').close()\n"
           "data = sys.stdin.buffer.read() if mode == 'reads' else b''\n"
           // Spins rather than sleeps from here to its end: never idle, the
           // exit's idle limit cannot pass however late the signal is seen.
           "while not termed: pass\n"
           "os.close(0)\n"
           // Work, in CPU time: a busy machine stretches it, never cuts it.
           "t = time.process_time()\n"
           "while time.process_time() - t < 1.0: pass\n"
           "open(out, 'wb').write(data + b'whole')\n");
    const struct Case {
        const char* name;
        const char* mode;
        Video video;
        std::string how;
    } cases[] = {
        {"after its input ended", "reads", kTiny, "ffmpeg failed: killed by signal 15 (Terminated)"},
        {"while a frame is on its way", "stops", {1920, 1080, 60},
         "writing frame 0: ffmpeg failed: killed by signal 15 (Terminated)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ready);
        fs::remove(s.dir / "o.mp4");
        const auto program =
            s.script("ffmpeg", "/usr/bin/python3 \"" + (s.dir / "encoder.py").native() + "\" " + c.mode + " \"$@\"\n:");
        auto enc = Ffmpeg::start(program, c.video, std::nullopt, s.dir / "o.mp4");
        ASSERT_TRUE(enc.has_value()) << enc.error().message;
        auto frame = frame_of(c.video, 5);
        const std::string sent(frame.begin(), frame.end());
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());
        for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(ready)) << "the stand-in never started";
        // A logout: the session's SIGTERM to the group, and the exit's idle limit.
        ASSERT_EQ(::kill(-(*enc)->pid(), SIGTERM), 0);
        (*enc)->limit_idle(std::chrono::milliseconds(300));
        const auto done = within_watchdog((*enc)->pid(), "finish", [&] { return (*enc)->finish(); },
                                          std::chrono::seconds(120));
        EXPECT_EQ(done.how, c.how);
        EXPECT_EQ(s.read("o.mp4"), (std::string(c.mode) == "reads" ? sent : std::string()) + "whole");
    }
}

// What the encoder leaves in its group after a good end is ended with it
// before its leader is reaped: at the end limit, or at an exit's idle limit.
TEST(Ffmpeg, NothingOfTheGroupOutlivesTheEnd) {
    Scratch s;
    const auto program = s.script("ffmpeg", "for last; do :; done\n(sleep 300) &\ncat > \"${last#file:}\"");
    const struct Case {
        const char* name;
        std::chrono::milliseconds end_limit, idle_limit;
    } cases[] = {
        {"the end limit passes", std::chrono::milliseconds(1000), {}},
        {"idle at an exit", kEndLimit, std::chrono::milliseconds(300)},
        // No exit and the end limit far off: what was left does nothing, so it
        // goes after the idle limit for leftovers, not after the end limit.
        {"idle once ffmpeg has ended", kEndLimit, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto enc = Ffmpeg::start(program, kTiny, std::nullopt, s.dir / "o.mp4", {.on_idle = {}, .end_limit = c.end_limit});
        ASSERT_TRUE(enc.has_value()) << enc.error().message;
        const pid_t group = (*enc)->pid();
        auto frame = frame_of(kTiny, 9);
        ASSERT_TRUE((*enc)->write_frame(frame).has_value());
        if (c.idle_limit.count() > 0) (*enc)->limit_idle(c.idle_limit);
        const auto done =
            within_watchdog(group, "finish", [&] { return (*enc)->finish(); }, std::chrono::seconds(20));
        EXPECT_TRUE(done.ended_well) << done.how;
        EXPECT_EQ(s.read("o.mp4").size(), kTiny.frame_bytes());
        const auto left = process::activity(group);
        EXPECT_TRUE(!left || left->alive == 0) << *left;
        if (left && left->alive > 0) ::kill(-group, SIGKILL);
    }
}

namespace {

// `seconds` of silence at 48000 Hz, mono, 16 bits.
void write_silence(const fs::path& p, int seconds) {
    const std::uint32_t data = 48000u * 2 * static_cast<std::uint32_t>(seconds);
    std::ofstream out(p, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + data);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(48000), u32(96000), u16(2), u16(16);
    out << "data";
    u32(data);
    out << std::string(data, '\0');
}

// The duration of each stream of a video, by ffprobe: "video" and "audio".
std::map<std::string, double> stream_durations(const Scratch& s, const fs::path& video) {
    const std::string cmd = "ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 '" +
                            video.native() + "' > '" + (s.dir / "probe").native() + "' 2>&1";
    std::map<std::string, double> out;
    if (std::system(cmd.c_str()) != 0) return out;
    std::istringstream lines(s.read("probe"));
    for (std::string line; std::getline(lines, line);)
        if (const auto comma = line.find(','); comma != std::string::npos)
            out[line.substr(0, comma)] = std::atof(line.c_str() + comma + 1);
    return out;
}

}  // namespace

// With the real program: the sound, padded to any length, ends with the
// picture, both for a whole video and for one whose frames stopped early (an
// exit); either way the file plays.
TEST(RealFfmpeg, TheSoundEndsWithThePictureWholeOrCutShort) {
    const auto program = locate();
    ASSERT_TRUE(program.has_value()) << program.error().message;
    Scratch s;
    const fs::path wav = s.dir / "long.wav";
    write_silence(wav, 30);
    const Video video{64, 36, 60};
    const struct Case {
        const char* name;
        int frames;
        bool at_exit;
    } cases[] = {{"whole", 60, false}, {"cut short at an exit", 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = s.dir / (std::string(c.name) + ".mp4");
        auto enc = Ffmpeg::start(*program, video, Audio{wav, 0.0, 1.0}, out);
        ASSERT_TRUE(enc.has_value()) << enc.error().message;
        for (int i = 0; i < c.frames; ++i) {
            auto frame = frame_of(video, static_cast<std::uint8_t>(i * 4));
            ASSERT_TRUE((*enc)->write_frame(frame).has_value());
        }
        if (c.at_exit) (*enc)->limit_idle(std::chrono::milliseconds(2000));
        // No watchdog of the test's own: the real encoder's work takes as long as
        // a busy machine makes it, and the encoder's own limits bound the wait.
        const auto done = (*enc)->finish();
        ASSERT_TRUE(done.ended_well) << done.how << done.said;
        EXPECT_EQ(done.frames, static_cast<std::uint64_t>(c.frames));
        const auto streams = stream_durations(s, out);
        ASSERT_EQ(streams.size(), 2u) << s.read("probe");
        const double picture = c.frames / 60.0;
        EXPECT_NEAR(streams.at("video"), picture, 0.001);
        // The sound's last AAC frame (1024 samples) may run a little past.
        EXPECT_NEAR(streams.at("audio"), picture, 0.025);
    }
}
