#include "audio/synth.hpp"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fluidsynth.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "sf2_info.hpp"

namespace audio::synth {
namespace {

thread_local bool realtime_thread = false;

const std::shared_ptr<spdlog::logger>& synth_log() {
    static const auto logger = base::log::named("audio::synth");
    return logger;
}

// What the synthesiser says on this thread while it reads a SoundFont, held
// back until the outcome is known: after a success the lines keep their
// levels; after a failure they go to the debug level (most of them are the
// other loaders' guesses about our stand-in file name), and the reason shown
// is the first error our own reader gave while it had the file open.
struct Reading {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    int open = 0;  // files our reader has open
    std::string reason;
};
thread_local Reading* reading = nullptr;

void log_message(int level, const char* message, void*) {
    if (realtime_thread) return;
    const auto lvl = level <= FLUID_ERR ? spdlog::level::err
                   : level == FLUID_WARN ? spdlog::level::warn
                   : level == FLUID_INFO ? spdlog::level::debug
                                         : spdlog::level::trace;
    if (reading) {
        if (reading->open > 0 && reading->reason.empty() && level <= FLUID_ERR) reading->reason = message;
        reading->lines.emplace_back(lvl, message);
        return;
    }
    synth_log()->log(lvl, "synth: {}", message);
}

// FluidSynth's log functions are process-wide; they are set once.
void route_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, log_message, nullptr);
    });
}

// FluidSynth reads the SoundFont through these callbacks, from the descriptor
// we opened and checked. The "file name" it passes back carries the
// descriptor and size.
struct Handle {
    int fd;
    std::int64_t size;
    std::int64_t pos = 0;
    // FluidSynth reads the preset data field by field: an 8 KiB buffer keeps
    // that to one system call per 8 KiB.
    std::array<char, 8192> buf{};
    std::int64_t buf_at = 0;   // file offset of buf[0]
    std::int64_t buf_len = 0;  // valid bytes in buf

    bool pread_all(char* out, std::int64_t n, std::int64_t at) const {
        std::int64_t done = 0;
        while (done < n) {
            const ssize_t r = ::pread(fd, out + done, static_cast<std::size_t>(n - done), at + done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += r;
        }
        return true;
    }
};

constexpr const char* kNamePrefix = "nivra-sf2-fd:";

void* cb_open(const char* name) {
    int fd = -1;
    long long size = -1;
    if (std::strncmp(name, kNamePrefix, std::strlen(kNamePrefix)) != 0) return nullptr;
    if (std::sscanf(name + std::strlen(kNamePrefix), "%d:%lld", &fd, &size) != 2 || fd < 0 || size < 0)
        return nullptr;
    auto* handle = new (std::nothrow) Handle{fd, size};
    if (handle && reading) ++reading->open;
    return handle;
}

int cb_read(void* buf, fluid_long_long_t count, void* h) {
    auto* f = static_cast<Handle*>(h);
    if (count < 0 || count > f->size - f->pos) return FLUID_FAILED;
    auto* out = static_cast<char*>(buf);
    if (count >= static_cast<fluid_long_long_t>(f->buf.size())) {
        if (!f->pread_all(out, count, f->pos)) return FLUID_FAILED;
    } else {
        if (f->pos < f->buf_at || f->pos + count > f->buf_at + f->buf_len) {
            const std::int64_t n = std::min<std::int64_t>(f->buf.size(), f->size - f->pos);
            if (!f->pread_all(f->buf.data(), n, f->pos)) return FLUID_FAILED;
            f->buf_at = f->pos;
            f->buf_len = n;
        }
        std::memcpy(out, f->buf.data() + (f->pos - f->buf_at), static_cast<std::size_t>(count));
    }
    f->pos += count;
    return FLUID_OK;
}

int cb_seek(void* h, fluid_long_long_t offset, int origin) {
    auto* f = static_cast<Handle*>(h);
    const std::int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? f->pos : f->size;
    const std::int64_t to = base + offset;
    if (to < 0 || to > f->size) return FLUID_FAILED;
    f->pos = to;
    return FLUID_OK;
}

fluid_long_long_t cb_tell(void* h) { return static_cast<Handle*>(h)->pos; }

int cb_close(void* h) {
    if (reading) --reading->open;
    delete static_cast<Handle*>(h);
    return FLUID_OK;
}

}  // namespace

float clamp_volume(float v) {
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

std::expected<Font, Error> Synth::load(const std::string& path) {
    const auto fail = [&](std::string m) { return std::unexpected(Error::Load(path, std::move(m))); };
    // Non-blocking and regular files only: a FIFO without a writer would hang this thread.
    auto file = base::file::open_regular(path);
    if (!file) return fail(file.error().message);
    const int fd = file->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const sf2::ReadAt read = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    auto info = sf2::read_info(read, size);
    if (!info) return fail(info.error());
    return Font(new SoundFont(path, std::move(*file), size, base::utf8::lossy(info->name), info->presets));
}

std::expected<Synth, Error> Synth::build(Font font, const Settings& s) {
    const auto fail = [](std::string m) { return std::unexpected(Error::Synth(std::move(m))); };
    // FluidSynth silently keeps 44100 Hz above 96000, which would play at the wrong pitch.
    if (s.sample_rate < 16000 || s.sample_rate > 96000)
        return fail(fmt::format("the sample rate must be between 16000 and 96000, but was {}", s.sample_rate));
    if (s.block_size < 8 || s.block_size > 1024)
        return fail(fmt::format("the block size must be between 8 and 1024, but was {}", s.block_size));
    if (s.polyphony < 8 || s.polyphony > 256)
        return fail(fmt::format("the maximum number of polyphony must be between 8 and 256, but was {}",
                                s.polyphony));
    route_log();
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return fail("cannot create the synthesiser's settings");
    const char* failed = nullptr;
    const auto num = [&](const char* key, double v) {
        if (!failed && fluid_settings_setnum(settings, key, v) != FLUID_OK) failed = key;
    };
    const auto integer = [&](const char* key, int v) {
        if (!failed && fluid_settings_setint(settings, key, v) != FLUID_OK) failed = key;
    };
    num("synth.sample-rate", s.sample_rate);
    integer("synth.polyphony", static_cast<int>(s.polyphony));
    integer("synth.reverb.active", s.effects ? 1 : 0);
    integer("synth.chorus.active", s.effects ? 1 : 0);
    integer("synth.threadsafe-api", 0);  // one thread per synthesiser
    integer("synth.lock-memory", 0);
    integer("synth.dynamic-sample-loading", 0);  // every sample read while loading
    num("synth.gain", 1.0);
    if (failed) {
        delete_fluid_settings(settings);
        return fail(fmt::format("the setting {} was refused", failed));
    }
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (!synth) {
        delete_fluid_settings(settings);
        return fail("cannot create the synthesiser");
    }
    Synth result(std::move(font), settings, synth);
    fluid_sfloader_t* loader = new_fluid_defsfloader(settings);
    if (!loader) return fail("cannot create the SoundFont loader");
    if (fluid_sfloader_set_callbacks(loader, cb_open, cb_read, cb_seek, cb_tell, cb_close) != FLUID_OK) {
        delete_fluid_sfloader(loader);
        return fail("cannot set the SoundFont loader's callbacks");
    }
    fluid_synth_add_sfloader(synth, loader);  // the synthesiser owns it from here
    const std::string name = fmt::format("{}{}:{}", kNamePrefix, result.font_->fd_.get(), result.font_->size_);
    // Here the synthesiser reads the presets and the samples, and finds what
    // our own check of the headers could not.
    Reading read;
    reading = &read;
    const bool loaded = fluid_synth_sfload(synth, name.c_str(), 1) != FLUID_FAILED;
    reading = nullptr;
    for (const auto& [level, line] : read.lines) synth_log()->log(loaded ? level : spdlog::level::debug, "synth: {}", line);
    if (!loaded)
        return std::unexpected(Error::Load(result.font_->path_,
                                           read.reason.empty() ? "the synthesiser cannot read it" : read.reason));
    fluid_synth_set_gain(synth, 1.0f);
    return result;
}

Synth::Synth(Synth&& o) noexcept
    : font_(std::move(o.font_)), settings_(std::exchange(o.settings_, nullptr)),
      synth_(std::exchange(o.synth_, nullptr)) {}

Synth& Synth::operator=(Synth&& o) noexcept {
    if (this != &o) {
        release();
        font_ = std::move(o.font_);
        settings_ = std::exchange(o.settings_, nullptr);
        synth_ = std::exchange(o.synth_, nullptr);
    }
    return *this;
}

Synth::~Synth() { release(); }

void Synth::release() {
    if (synth_) delete_fluid_synth(synth_);
    if (settings_) delete_fluid_settings(settings_);
    synth_ = nullptr;
    settings_ = nullptr;
}

void Synth::all_off() {
    for (int ch = 0; ch < 16; ++ch) fluid_synth_cc(synth_, ch, 64, 0);
    fluid_synth_all_notes_off(synth_, -1);
}

void Synth::apply(CueAction a) {
    switch (a.kind) {
    case CueKind::Pedal: fluid_synth_cc(synth_, a.channel, 64, a.key == 1 ? 127 : 0); break;
    case CueKind::NoteOff: fluid_synth_noteoff(synth_, a.channel, a.key); break;
    case CueKind::NoteOn:
        fluid_synth_noteon(synth_, a.channel, a.key, std::max<int>(a.velocity, 1));
        break;
    }
}

void Synth::set_volume(float gain) { fluid_synth_set_gain(synth_, gain); }

void Synth::render(float* left, float* right, std::size_t n) {
    // In pieces that fit the synthesiser's int frame count.
    while (n > 0) {
        const int part = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        fluid_synth_write_float(synth_, part, left, 0, 1, right, 0, 1);
        left += part;
        right += part;
        n -= static_cast<std::size_t>(part);
    }
}

int Synth::active_voices() const { return fluid_synth_get_active_voice_count(synth_); }

void mark_realtime_thread() { realtime_thread = true; }

}  // namespace audio::synth
