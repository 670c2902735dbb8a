/*
 * Finds the SoundFont to play and export with, and renders a timeline into a temporary WAV file on
 * a worker thread. Font resolution prefers the command line, then the setting, then a bundled file
 * near the executable or in the source tree's folder. A TempWav is created locked and registered
 * with the scratch list, so an abrupt exit still deletes it. A Render hands its single result back
 * through a mutex-guarded slot. Abandoned keeps cancelled renders with their files until each
 * thread ends, and only then deletes the file.
 */
#include "desktop/sound.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <new>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/bounce.hpp"
#include "audio/score.hpp"
#include "audio/synth.hpp"
#include "base/file.hpp"
#include "base/lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/files.hpp"

namespace desktop::sound {
namespace {

constexpr const char* kDefaultName = "GeneralUser-GS.sf2";

}  // namespace

std::string Font::describe() const {
    if (kind == Kind::Default) return fmt::format("the bundled {} grand", "GeneralUser GS");
    return fmt::format("your SoundFont {}", files::file_name(path));
}

// Loads the font only when the path or the file's device, inode, size or modification time changed
// since the last call, so a file rewritten in place is checked again. When stat fails, the
// identity keeps its default value.
bool FontCheck::unloadable(const fs::path& font) {
    decltype(Seen::file) file;
    if (struct stat st {}; ::stat(font.c_str(), &st) == 0)
        file = std::tuple{st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec}, st.st_mtim.tv_nsec};
    if (!seen_ || seen_->path != font || seen_->file != file)
        seen_ = Seen{font, file, !audio::synth::Synth::load(font.string()).has_value()};
    return seen_->unloadable;
}

// The command line and a non-blank setting are returned without checking that the file exists.
// Otherwise the first regular file among the candidates wins. Example: for /opt/x/bin/app the
// ancestors tried are /opt/x, /opt and /, and the loop stops there because "/" has no relative
// part.
std::optional<Font> resolve_near(const std::optional<fs::path>& cli, const std::string& setting,
                                 const std::optional<fs::path>& executable, const std::optional<fs::path>& data) {
    if (cli) return Font::User(*cli);
    if (const auto trimmed = base::text::trim(setting); !trimmed.empty()) return Font::User(fs::path(trimmed));
    std::vector<fs::path> candidates;
    if (executable) {
        const fs::path dir = executable->parent_path();
        candidates = {dir / kDefaultName, dir / ".." / "Resources" / kDefaultName,
                      dir / "assets" / "soundfont" / kDefaultName};
        fs::path a = dir;
        for (int up = 0; up < 4 && a.has_relative_path(); ++up) {
            a = a.parent_path();
            candidates.push_back(a / "assets" / "soundfont" / kDefaultName);
        }
    }
    if (data) candidates.push_back(*data / kDefaultName);
    for (const fs::path& c : candidates)
        if (base::file::regular_file(c)) return Font::Default(c);
    return std::nullopt;
}

namespace {

// Where this program runs from and, for a program inside the folder it was
// built in, the source tree's SoundFont folder. Worked out once: neither
// changes while the program runs, and the sound upkeep resolves every pass.
struct Home {
    std::optional<fs::path> executable, data;
};

// The function-local static computes this once. If /proc/self/exe cannot be read, both paths stay
// empty and only the command line or the setting can name a font.
const Home& home() {
    static const Home found = [] {
        Home h;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return h;
        h.executable = exe;
#if defined(NIVRA_BUILD_DIR) && defined(NIVRA_SOUNDFONT_DIR)
        const fs::path built = fs::weakly_canonical(NIVRA_BUILD_DIR, ec);
        const fs::path inside = exe.lexically_relative(built);
        // The data folder applies only when the executable lies inside the build directory, that
        // is, when its relative path neither is empty nor starts with "..".
        if (!ec && !inside.empty() && *inside.begin() != "..") h.data = fs::path(NIVRA_SOUNDFONT_DIR);
#endif
        return h;
    }();
    return found;
}

}  // namespace

std::optional<Font> resolve(const std::optional<fs::path>& cli, const std::string& setting) {
    return resolve_near(cli, setting, home().executable, home().data);
}

// The scratch list is dereferenced, so it must not be null. Registering the path lets the exit's
// clean-up delete the file if this object is never destroyed.
TempWav::TempWav(fs::path path, base::file::Fd lock, std::shared_ptr<leftovers::Scratch> scratch)
    : path_(std::move(path)), lock_(std::move(lock)), scratch_(std::move(scratch)) {
    scratch_->add(path_);
}

// The current file moves into `gone`, whose destructor deletes it before this object takes over
// the other's file. The other's scratch pointer is left empty, so its destructor does nothing.
TempWav& TempWav::operator=(TempWav&& other) noexcept {
    if (this != &other) {
        TempWav gone(std::move(*this));
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

TempWav::~TempWav() { remove(); }

// An empty scratch pointer marks a file already removed or moved away. The entry is dropped from
// the scratch list even when unlink fails, and that unlink error is returned.
std::error_code TempWav::remove() {
    if (!scratch_) return {};
    std::error_code ec;
    // Deleted while still locked, so no clean-up finds it unlocked first.
    if (::unlink(path_.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
    lock_.reset();
    scratch_->drop(path_);
    scratch_.reset();
    return ec;
}

namespace {

// "nivra-export-{pid}-{counter}.wav": spelled once, for the writer and the reader.
constexpr std::string_view kWavPrefix = "nivra-export-", kWavSuffix = ".wav";

// Process-wide, so that every export of this process gets a name of its own.
std::atomic<std::uint32_t> wav_counter{0};

}  // namespace

fs::path wav_folder() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    // Falls back to /tmp when the standard library reports no temporary directory.
    return ec ? fs::path("/tmp") : tmp;
}

// Example: "nivra-export-1234-7.wav" leaves "1234-7", with pid "1234" and counter "7", so it
// matches. A pid with a leading zero or more than ten digits does not, and neither does a counter
// that contains another dash.
bool is_wav_name(std::string_view name) {
    if (!name.starts_with(kWavPrefix) || !name.ends_with(kWavSuffix)) return false;
    name = name.substr(kWavPrefix.size(), name.size() - kWavPrefix.size() - kWavSuffix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view pid = name.substr(0, dash), counter = name.substr(dash + 1);
    auto digits = [](std::string_view t) { return !t.empty() && t.find_first_not_of("0123456789") == t.npos; };
    return digits(pid) && pid.front() != '0' && pid.size() <= 10 && digits(counter);
}

// Each attempt takes a fresh counter value. EEXIST means the name is in use, perhaps left by an
// earlier process with the same pid, so the next name is tried. Any other error ends the search at
// once, and after 100 taken names the search gives up.
std::expected<TempWav, std::string> reserve_wav_in(const fs::path& folder, std::shared_ptr<leftovers::Scratch> scratch) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = folder / fmt::format("{}{}-{}{}", kWavPrefix, ::getpid(), wav_counter.fetch_add(1), kWavSuffix);
        auto made = base::file::create_locked(p, 0600);
        if (made) return TempWav(p, std::move(*made), std::move(scratch));
        if (made.error() != EEXIST)
            return std::unexpected(fmt::format("cannot create {}: {}", files::shown(p), std::strerror(made.error())));
    }
    return std::unexpected(fmt::format("cannot create a temporary WAV file in {}: every name is taken", files::shown(folder)));
}

std::expected<TempWav, std::string> reserve_wav(std::shared_ptr<leftovers::Scratch> scratch) {
    return reserve_wav_in(wav_folder(), std::move(scratch));
}

// The render thread writes the result once under the mutex, and poll takes it away under the same
// mutex.
struct Render::Channel {
    std::mutex mutex;
    std::optional<Result> result;
};

namespace {

// Opens the reserved file without creating it (nor following a link put in its place).
std::expected<void, std::string> write_take(const audio::bounce::Take& take, const fs::path& wav) {
    const auto failed = [&](int code) {
        return std::unexpected(fmt::format("cannot write {}: {}", files::shown(wav), std::strerror(code)));
    };
    // O_TRUNC without O_CREAT makes the open fail if the reserved file was deleted meanwhile.
    const int fd = ::open(wav.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    std::error_code e = take.write_wav(fd);
    // A close error is reported only when the write succeeded, so the first error is the one
    // returned.
    if (::close(fd) != 0 && !e) e = std::error_code(errno, std::generic_category());
    if (e) return failed(e.value());
    return {};
}

Result render(const fs::path& font_path, timeline::Timeline timeline, const fs::path& wav, double start,
              double duration, std::atomic<std::uint64_t>& progress, const base::thread::Stop& stop) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    try {
        if (stop.requested()) return std::unexpected("cancelled");
        // Built here rather than by the caller: sorting the cues of a million
        // notes takes seconds under load.
        audio::score::Shared score = audio::score::share(timeline);
        // The timeline is emptied once the score is built, so this thread does not hold both for
        // the whole render.
        timeline = {};
        auto font = audio::synth::Synth::load(font_path.string());
        if (!font) return std::unexpected(font.error().message());
        const std::string name{base::text::trim((*font)->name())};
        auto bounce = audio::bounce::Bounce::create(*font, std::move(score), kExportRate, start, duration);
        if (!bounce) return std::unexpected(bounce.error().message());
        for (;;) {
            if (stop.requested()) return std::unexpected("cancelled");
            // Stop is checked between steps, so a cancel takes effect within one kStepFrames step.
            // Progress is the bounce cursor in frames, matching total_.
            if (bounce->step(kStepFrames)) break;
            progress.store(bounce->cursor(), std::memory_order_relaxed);
        }
        const audio::bounce::Take take = std::move(*bounce).finish();
        if (auto written = write_take(take, wav); !written) return std::unexpected(written.error());
        // After writing, progress is set to the final frame count.
        progress.store(take.left.size(), std::memory_order_relaxed);
        return Rendered{wav,
                        name,
                        static_cast<double>(take.left.size()) / take.sample_rate,
                        std::chrono::duration<double>(Clock::now() - t0).count(),
                        take.peak,
                        take.min_gain,
                        take.limited};
    } catch (const std::bad_alloc&) {
        // Any allocation failure during the render becomes a memory error sized by the requested
        // duration.
        return std::unexpected(audio::Error::Memory(duration).message());
    }
}

}  // namespace

std::expected<Render, std::string> Render::start(const fs::path& font, timeline::Timeline timeline,
                                                 const fs::path& wav, double start, double duration,
                                                 std::function<void()> on_done) {
    Render r;
    r.rx_ = std::make_shared<Channel>();
    r.progress_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    r.total_ = audio::bounce::frames_for(kExportRate, duration);
    auto thread = base::thread::Thread::start(
        "export sound", [font, timeline = std::move(timeline), wav, start, duration, rx = r.rx_,
                         progress = r.progress_, on_done = std::move(on_done)](const base::thread::Stop& stop) mutable {
            Result result = render(font, std::move(timeline), wav, start, duration, *progress, stop);
            {
                std::lock_guard lock(rx->mutex);
                rx->result = std::move(result);
            }
            if (on_done) on_done();
        });
    if (!thread) return std::unexpected(fmt::format("cannot start the sound render thread: {}", thread.error()));
    r.thread_.emplace(std::move(*thread));
    return r;
}

// Returns the result once; later calls, and calls before the render ends, return nullopt.
std::optional<Result> Render::poll() {
    if (!rx_) return std::nullopt;
    std::lock_guard lock(rx_->mutex);
    std::optional<Result> r = std::move(rx_->result);
    rx_->result.reset();
    return r;
}

void Render::cancel() {
    // Only requests a stop; the thread runs on until its next check.
    if (thread_) thread_->request_stop();
}

bool Render::finished() const { return !thread_ || thread_->finished(); }

void Render::join() {
    if (!thread_) return;
    thread_->stop();
    thread_.reset();
}

std::uint64_t Render::progress() const { return progress_ ? progress_->load(std::memory_order_relaxed) : 0; }

void discard(TempWav& wav) {
    const fs::path path = wav.path();
    // A file that is already gone is not warned about; any other failure leaves the file and logs
    // a warning.
    if (const std::error_code e = wav.remove(); e && e != std::errc::no_such_file_or_directory)
        base::log::named("desktop::export")
            ->warn("export: the scratch {} stays: {}", files::shown(path), e.message());
}

void Abandoned::adopt(Render render, TempWav wav) {
    // The render is cancelled first so its thread ends soon. The WAV is kept until then because
    // the thread may still write to it.
    render.cancel();
    renders_.push_back({std::move(wav), std::move(render)});
}

void Abandoned::collect() {
    // Never blocks: only renders whose threads have finished are joined and have their files
    // deleted.
    std::erase_if(renders_, [](Entry& e) {
        if (!e.render.finished()) return false;
        e.render.join();
        discard(e.wav);
        return true;
    });
}

void Abandoned::wait_all() {
    // Each was told to cancel when it was adopted.
    for (Entry& e : renders_) {
        // Blocks until each render's thread has been joined, then deletes its file.
        e.render.join();
        discard(e.wav);
    }
    renders_.clear();
}

}  // namespace desktop::sound
