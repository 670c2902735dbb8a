/*
 * Runs a SoundFont preview on its own thread. That thread loads the font, waits for the output
 * device, opens a stream, builds a synth at the device's rate and then idles while the audio
 * callback plays. The main thread reaches the callback only through two rings in a Shared block:
 * commands go one way, and replaced scores come back to be released on the main thread. Status is
 * kept under a mutex, and statistics are atomics. Commands that do not fit in the ring wait in
 * Preview and are retried on every flush.
 */
#include "audio/preview.hpp"

#include <spdlog/spdlog.h>

#include <optional>

#include "audio/player.hpp"
#include "audio/synth.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "output.hpp"
#include "ring.hpp"
#include "timeline/timeline.hpp"

namespace audio {
namespace detail {

// Ring requires a power-of-two capacity.
inline constexpr std::size_t kRing = 256;

struct Shared {
    mutable std::mutex mutex;
    Status status = Loading{};  // guarded by mutex
    Stats stats;
    Ring<Command, kRing> commands;        // main thread -> callback
    Ring<score::Shared, kRing> retired;   // callback -> main thread, to be released there
    std::atomic<bool> ended{false};       // the preview thread is done: commands are discarded

    void set(Status s) {
        std::lock_guard lock(mutex);
        status = std::move(s);
    }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanos(Clock::duration d) {
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count());
}

// What the audio callback owns.
struct Callback {
    detail::Shared& shared;
    // Empty until the synth is built; the stream starts only after it is set, so fill always finds
    // a player.
    std::optional<player::Player> player;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;

    // Takes every waiting command without blocking, oldest first. A score is
    // taken only when the previous one can be handed back to the main thread.
    void drain(Clock::time_point now) {
        while (Command* c = shared.commands.front()) {
            if (auto* clock = std::get_if<Command::Clock>(&c->value)) {
                player->follow(clock->clock, now);
            } else if (auto* v = std::get_if<Command::Volume>(&c->value)) {
                player->synth().set_volume(synth::clamp_volume(v->volume));
            } else if (auto* s = std::get_if<Command::Score>(&c->value)) {
                // Stopping here leaves this score and every later command in the ring for the next
                // callback, so commands keep their order.
                if (shared.retired.full()) break;
                score::Shared old = player->set_score(std::move(s->score), now);
                // Handing the old score back means its reference is released on the main thread,
                // not on the audio thread.
                shared.retired.push(old);
            } else if (auto* n = std::get_if<Command::Note>(&c->value)) {
                player->synth().apply(n->action);
            }
            shared.commands.pop();
        }
    }

    static void fill(void* user, float* buffer, std::size_t samples) {
        auto* self = static_cast<Callback*>(user);
        synth::mark_realtime_thread();
        const auto entry = Clock::now();
        const std::size_t frames = samples / std::max<std::uint16_t>(self->channels, 1);
        // The buffer is heard one buffer after the callback is entered.
        const auto when = entry + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(frames) / self->rate));
        self->drain(entry);
        self->player->fill(std::span<float>(buffer, samples), self->channels, when);
        const std::uint64_t render_ns = nanos(Clock::now() - entry);
        Stats& st = self->shared.stats;
        st.callbacks.fetch_add(1, std::memory_order_relaxed);
        st.frames.fetch_add(frames, std::memory_order_relaxed);
        std::uint64_t seen = st.max_render_ns.load(std::memory_order_relaxed);
        // Raises the maximum only. On failure compare_exchange_weak reloads seen, and the loop
        // ends once another thread has stored a larger value.
        while (render_ns > seen && !st.max_render_ns.compare_exchange_weak(seen, render_ns)) {
        }
        st.lead_ns.store(nanos(when - entry), std::memory_order_relaxed);
        st.last_frames.store(frames, std::memory_order_relaxed);
    }
};

// The body of the "soundfont preview" thread.
void run(const std::string& path, score::Shared score, float volume, detail::Shared& shared, std::timed_mutex& turn,
         const base::thread::Stop& stop) {
    static const auto log = base::log::named("audio::output");
    const auto t0 = Clock::now();
    // The second field is true only for load errors.
    const auto failed = [&](const Error& e) { shared.set(Failed{e.message(), e.kind() == Error::Kind::Load}); };
    auto font = synth::Synth::load(path);
    if (!font) return failed(font.error());
    // The synthesiser reads the samples (most of a big font's load) only when
    // it is built, at the output's rate: that counts as loading too.
    Clock::duration loading = Clock::now() - t0;
    const std::string name{base::text::trim((*font)->name())};
    const std::uint32_t presets = (*font)->presets();

    // The device is ours once the preview this one replaces has closed it.
    std::unique_lock device(turn, std::defer_lock);
    // Polling every 20 ms lets a stop request end the wait while the previous preview still holds
    // the device.
    while (!device.try_lock_for(std::chrono::milliseconds(20)))
        if (stop.requested()) return;
    // cb is declared before the stream, so the stream is destroyed first and no callback can reach
    // a destroyed cb.
    Callback cb{shared, std::nullopt};
    auto stream = output::Stream::open(&Callback::fill, &cb);
    if (!stream) return failed(stream.error());
    const output::Format format = stream->format();
    const auto built = Clock::now();
    auto synth = synth::Synth::build(*font, {format.rate, 64, 256, true});
    if (!synth) return failed(synth.error());
    loading += Clock::now() - built;
    const double load_seconds = std::chrono::duration<double>(loading).count();
    synth->set_volume(synth::clamp_volume(volume));
    // Set before start, because fill runs only after the stream is started.
    cb.channels = format.channels;
    cb.rate = format.rate;
    cb.player.emplace(std::move(*synth), std::move(score), format.rate);
    stream->start();
    log->info("{}", stream->describe());
    shared.set(Ready{name, presets, load_seconds, format.rate, format.channels});
    // Waits until a stop is requested; each hour-long timeout just waits again.
    while (!stop.wait_for(std::chrono::hours(1))) {
    }
    // The stream closes first (no callback runs afterwards), then the player goes.
}

}  // namespace

Preview::Preview(std::string soundfont, std::shared_ptr<detail::Shared> shared)
    : soundfont_(std::move(soundfont)), shared_(std::move(shared)) {}

Preview::Preview(Preview&&) noexcept = default;
Preview& Preview::operator=(Preview&&) noexcept = default;
Preview::~Preview() = default;

Preview Preview::open(std::string soundfont, const timeline::Timeline& timeline, float volume, const Output& output) {
    auto shared = std::make_shared<detail::Shared>();
    // The name is copied into the Preview here because the thread lambda moves soundfont.
    Preview p(soundfont, shared);
    auto score = score::share(timeline);
    auto thread = base::thread::Thread::start(
        "soundfont preview", [path = std::move(soundfont), score = std::move(score), volume, shared,
                              turn = output.turn_](const base::thread::Stop& stop) mutable {
            run(path, std::move(score), volume, *shared, *turn, stop);
            // Set on every way out of run, failures included, so flush stops queueing commands for
            // a thread that no longer reads them.
            shared->ended.store(true);
        });
    if (!thread) {
        // With no thread, ended is set at once, so every later command is dropped.
        shared->set(Failed{"cannot start the audio thread: " + thread.error()});
        shared->ended.store(true);
    } else {
        p.thread_ = std::move(*thread);
    }
    return p;
}

void Preview::flush() {
    if (!shared_) return;
    // Scores the callback is done with are released here, on the main thread.
    while (shared_->retired.take()) {
    }
    if (shared_->ended.load()) {
        waiting_.clear();
        return;
    }
    while (!waiting_.empty() && shared_->commands.push(waiting_.front())) waiting_.pop_front();
}

void Preview::send(Command command) {
    if (!shared_) return;
    waiting_.push_back(std::move(command));
    flush();
}

void Preview::set_volume(float volume) { send({Command::Volume{volume}}); }
void Preview::play(CueAction action) { send({Command::Note{action}}); }
void Preview::set_clock(const midi_input::clock::FileClock& clock) { send({Command::Clock{clock}}); }
void Preview::set_score(const timeline::Timeline& timeline) { set_score(score::share(timeline)); }
void Preview::set_score(score::Shared score) { send({Command::Score{std::move(score)}}); }

Status Preview::status() const {
    // Reached after retire has dropped the shared block.
    if (!shared_) return Failed{"the preview has been closed"};
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

Stats& Preview::stats() { return shared_->stats; }

// Requests a stop and drops this side's reference to Shared, which the thread's lambda still
// holds. Queued commands are discarded, and the thread is handed to the caller.
base::thread::Thread Preview::retire() && {
    thread_.request_stop();
    shared_.reset();
    waiting_.clear();
    return std::move(thread_);
}

}  // namespace audio
