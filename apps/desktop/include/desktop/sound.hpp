#pragma once
// The shell's side of the sound: which SoundFont to use (the user's, or the
// default "GeneralUser-GS.sf2" found near the executable), the phrase that
// describes it, and the export's offline sound render on a thread of its own
// ("export sound") that bounces the score into a temporary WAV file while the
// window stays responsive.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/thread.hpp"
#include "desktop/leftovers.hpp"
#include "timeline/timeline.hpp"

namespace desktop::sound {

namespace fs = std::filesystem;

struct Font {
    enum class Kind { User, Default };
    Kind kind = Kind::User;
    fs::path path;

    static Font User(fs::path p) { return Font{Kind::User, std::move(p)}; }
    static Font Default(fs::path p) { return Font{Kind::Default, std::move(p)}; }
    // "the bundled GeneralUser GS grand" or "your SoundFont {file name}".
    std::string describe() const;
    friend bool operator==(const Font&, const Font&) = default;
};

// Whether a SoundFont would load for an export's sound, judged by the check
// the export's render starts with (audio::synth::Synth::load: a regular file
// holding a RIFF "sfbk" whose version and preset headers are sound, read
// without blocking and without its samples), for when no preview has loaded
// the font. Kept until the file changes (its path, or the device, inode, size
// or modification time the system gives for it), so asking each pass costs
// one stat. Main thread.
class FontCheck {
public:
    bool unloadable(const fs::path& font);

private:
    struct Seen {
        fs::path path;
        std::optional<std::tuple<dev_t, ino_t, off_t, std::int64_t, long>> file;  // none: it cannot be looked at
        bool unloadable = false;
    };
    std::optional<Seen> seen_;
};

// The command-line path wins (unchanged, not tested for existence), then the
// setting with white space trimmed, then the default font near the executable,
// then, for a program run from the folder it was built in, the source tree's
// assets/soundfont (so a build folder anywhere finds it; a copy or an install
// elsewhere looks only near itself).
std::optional<Font> resolve(const std::optional<fs::path>& cli, const std::string& setting);
// As resolve, with the executable's path (none: nothing is searched near it)
// and the data folder to try last (none: not tried) given.
std::optional<Font> resolve_near(const std::optional<fs::path>& cli, const std::string& setting,
                                 const std::optional<fs::path>& executable,
                                 const std::optional<fs::path>& data = std::nullopt);

// A temporary WAV file created empty by `reserve_wav` and removed when this
// handle goes: whatever way the export ends, the file does not stay behind.
// Meanwhile it holds the file's lock (base::file::create_locked), so that no
// clean-up of another run takes it, and it is listed in the run's scratch
// files, so that an end at once deletes it too.
class TempWav {
public:
    TempWav(TempWav&& other) noexcept = default;
    TempWav& operator=(TempWav&& other) noexcept;
    TempWav(const TempWav&) = delete;
    TempWav& operator=(const TempWav&) = delete;
    ~TempWav();
    const fs::path& path() const { return path_; }
    // Deletes the file now and lets go of it; the system's error, if any
    // (no_such_file_or_directory when it was gone already).
    std::error_code remove();

private:
    friend std::expected<TempWav, std::string> reserve_wav_in(const fs::path& folder,
                                                              std::shared_ptr<leftovers::Scratch> scratch);
    TempWav(fs::path path, base::file::Fd lock, std::shared_ptr<leftovers::Scratch> scratch);

    fs::path path_;
    base::file::Fd lock_;
    std::shared_ptr<leftovers::Scratch> scratch_;  // none once let go
};

// The folder of the temporary WAVs: the system's temporary folder, else /tmp.
fs::path wav_folder();
// Whether a file name is a temporary WAV's ("nivra-export-{pid}-{counter}.wav").
bool is_wav_name(std::string_view file_name);

// Creates "nivra-export-{pid}-{counter}.wav" in the temporary folder, new and
// private (mode 0600, never through a symbolic link), on the main thread, and
// lists it in `scratch`; the counter numbers the WAVs of this process from 0,
// and a name that exists is skipped for the next value, at most 100 times.
// The system's error text on failure.
std::expected<TempWav, std::string> reserve_wav(std::shared_ptr<leftovers::Scratch> scratch);
// The same in the folder given.
std::expected<TempWav, std::string> reserve_wav_in(const fs::path& folder, std::shared_ptr<leftovers::Scratch> scratch);

inline constexpr std::uint32_t kExportRate = 48000;
inline constexpr std::uint64_t kStepFrames = 4800;  // 0.1 s of sound per step

struct Rendered {
    fs::path wav;
    std::string soundfont;  // the bank name, trimmed
    double seconds = 0.0;   // frames of the take / its rate
    double elapsed = 0.0;   // seconds the render took
    float peak = 0.0f;
    float min_gain = 1.0f;
    float limited = 0.0f;
};

// One message: the take, or the error text ("cancelled" after a cancel).
using Result = std::expected<Rendered, std::string>;

// The export's sound render. The thread builds the score of `timeline` (a
// copy the thread owns, so a big file costs the caller no more than the copy),
// loads the SoundFont, bounces the score from `start` (score seconds of the
// first video frame) for `duration` seconds at 48000 Hz in 0.1 s steps, and
// writes the take into the reserved file `wav`, reopened without creating it.
// Once its result can be polled it runs `on_done` (when given), on its own
// thread, so that a caller can sleep until then instead of polling.
class Render {
public:
    static std::expected<Render, std::string> start(const fs::path& font, timeline::Timeline timeline,
                                                    const fs::path& wav, double start, double duration,
                                                    std::function<void()> on_done = {});

    // The result once the thread sent it; never waits.
    std::optional<Result> poll();
    // Does not wait. The flag is read before the score is built, before every
    // step (the first included) and so between the pieces the take's memory
    // is filled in; once finishing has begun the render runs to its end.
    void cancel();
    // True once the thread has ended, so that join returns at once.
    bool finished() const;
    // Waits for the thread to end; again: nothing. Meant for after the result:
    // a render still running is cancelled first (as when the Render goes).
    void join();

    std::uint64_t total() const { return total_; }
    // Frames rendered; reaches total only once the WAV is written.
    std::uint64_t progress() const;

    struct Channel;

private:
    Render() = default;
    std::shared_ptr<Channel> rx_;
    std::shared_ptr<std::atomic<std::uint64_t>> progress_;
    std::uint64_t total_ = 0;
    std::optional<base::thread::Thread> thread_;
};

// Deletes a scratch WAV now; a failure other than "not found" is logged as a
// warning that the file stays.
void discard(TempWav& wav);

// Sound renders of exports that ended while their threads still ran: each has
// been told to cancel, and keeps its WAV until its thread has ended, so that a
// thread still writing leaves no file behind. Nothing here waits on a pass.
// Main thread only.
class Abandoned {
public:
    Abandoned() = default;
    Abandoned(Abandoned&&) noexcept = default;
    Abandoned& operator=(Abandoned&&) noexcept = default;
    ~Abandoned() { wait_all(); }

    // Cancels the render and keeps it with its WAV.
    void adopt(Render render, TempWav wav);
    // Once per pass: joins the renders whose threads have ended and deletes
    // their WAVs. Never waits.
    void collect();
    // At exit: waits for every thread, then deletes the WAVs. Not bounded,
    // since no thread may outlive main and a cancelled render sees its flag
    // only between steps (0.1 s of sound, milliseconds each): what comes
    // before the first step (building the score, seconds for ten million
    // notes; reading the font's samples) and finishing once begun (the
    // limiter over the whole take and writing the WAV, seconds for an hour)
    // run to their end. That holds no one: the exit hides the window first,
    // and main marks the exit begun (SignalWatch::exit_begun) before
    // App::exiting, so a signal during this wait ends the program at once,
    // with the scratch WAVs deleted.
    void wait_all();
    bool empty() const { return renders_.empty(); }

private:
    struct Entry {
        TempWav wav;    // declared first: gone only after the render is joined
        Render render;
    };
    std::vector<Entry> renders_;
};

}  // namespace desktop::sound
