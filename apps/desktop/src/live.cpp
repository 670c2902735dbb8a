// Live MIDI input and recording as the shell runs them, and the one place
// where the shell records a usage event.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "midi_input/smf.hpp"

namespace desktop {
namespace {

using midi_input::EventKind;
using midi_input::live::Received;
using namespace std::chrono_literals;

// The same client name is used for the input source and for the loopback port.
constexpr const char* kClient = "Nivra";
constexpr const char* kLoopVar = "TARVO_MIDI_LOOP";

std::shared_ptr<spdlog::logger> live_log() { return base::log::named("desktop::live"); }

// The result is never negative: when `to` is not after `from`, it is 0.
float ms_between(Instant from, Instant to) {
    return to > from ? static_cast<float>(std::chrono::duration<double, std::milli>(to - from).count()) : 0.0f;
}

}  // namespace

namespace live {

// For example, 12 ms gives 0.012 s. NaN or an infinity gives 0, and anything beyond kMaxOffset is
// held at that bound.
double offset_from_ms(double latency_ms) {
    if (!std::isfinite(latency_ms)) return 0.0;
    return std::clamp(latency_ms / 1000.0, -kMaxOffset, kMaxOffset);
}

// Any key other than Up or Down gives nullopt, so the caller can tell that the key was not used.
std::optional<double> latency_step(keys::Key key, double offset) {
    double step = 0.0;
    if (key == keys::Key::Down) step = -kOffsetStep;
    else if (key == keys::Key::Up) step = kOffsetStep;
    else return std::nullopt;
    const double next = offset + step;
    if (!std::isfinite(next)) return 0.0;
    return std::clamp(next, -kMaxOffset, kMaxOffset);
}

// The pitch walks keys 21 to 108, the 88-key piano range, and wraps: 60 gives 61, and 108 gives
// 21.
std::uint8_t Pinger::next_pitch(std::uint8_t pitch) { return pitch >= 108 ? 21 : static_cast<std::uint8_t>(pitch + 1); }

// This runs on the probe thread until a stop is asked for, a send fails, or the live state is
// gone.
void Pinger::start(midi_input::midir_source::Loopback loopback, std::weak_ptr<ProbeChannel> sender,
                   const base::thread::Stop& stop) {
    std::uint8_t pitch = 21;
    while (!stop.requested()) {
        // The send time is taken before the note-on goes out, so the measured loop includes the
        // send itself.
        const Instant sent = Clock::now();
        const std::uint8_t on[3] = {0x90, pitch, 100};
        if (!loopback.send(on)) return;
        {
            // The thread only holds a weak pointer. Once the live state drops its receiver, the
            // next send ends the thread.
            auto channel = sender.lock();
            if (!channel) return;  // the live state is gone
            channel->send({pitch, sent});
        }
        // The note is held 120 ms and the gap after it is 117 ms, so there is one note every 237
        // ms. wait_for returns true when a stop is asked for.
        if (stop.wait_for(120ms)) return;
        const std::uint8_t off[3] = {0x80, pitch, 0};
        if (!loopback.send(off)) return;
        if (stop.wait_for(117ms)) return;
        pitch = next_pitch(pitch);
    }
}

void Pinger::collect() {
    // A newer probe of the same pitch replaces an older one still pending. Pitches repeat every 88
    // notes, about 20.9 s at 237 ms each.
    for (const Probe& p : receiver->take()) {
        std::erase_if(pending, [&](const Probe& q) { return q.pitch == p.pitch; });
        pending.push_back(p);
    }
}

// A note-on whose key has no pending probe is ignored. A matched probe gives one sample and is
// removed.
void Pinger::answer(std::uint8_t key, Instant at) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const Probe& p) { return p.pitch == key; });
    if (it == pending.end()) return;
    samples.push(ms_between(it->sent, at));
    pending.erase(it);
}

void Live::take_in(const Received& r) {
    // The recorder and the timeline get the same stamp, which already includes the latency offset.
    const double t = clock.stamp(r.at);
    if (recorder) recorder->push(t, r.channel, r.kind, r.key, r.velocity);
    midi_input::Event e;
    e.time = t;
    e.source = midi_input::Source::Live(r.source);
    e.track = 0;
    e.kind = r.kind;
    e.key = r.key;
    e.velocity = r.velocity;
    e.channel = r.channel;
    timeline.push(e);
}

void Live::release_source(std::uint16_t source, Instant now) {
    const auto lost = midi_input::Source::Live(source);
    std::vector<timeline::NoteKey> notes;
    // The keys are collected first and fed in afterwards, because take_in changes the timeline's
    // open notes and pedals.
    timeline.open_notes().for_each([&](const timeline::NoteKey& k, std::size_t) {
        if (k.source == lost) notes.push_back(k);
    });
    std::vector<timeline::PedalKey> pedals;
    timeline.open_pedals().for_each([&](const timeline::PedalKey& k, std::size_t) {
        if (k.source == lost) pedals.push_back(k);
    });
    // Sorting by packed key makes the release order the same on every run.
    std::sort(notes.begin(), notes.end(), [](auto& a, auto& b) { return a.packed() < b.packed(); });
    std::sort(pedals.begin(), pedals.end(), [](auto& a, auto& b) { return a.packed() < b.packed(); });
    // Each held note ends with a note-off of velocity 0, and each held pedal with a pedal value of
    // 0, all at the same instant.
    for (const auto& k : notes) take_in(Received{now, source, EventKind::NoteOff, k.key, 0, k.channel});
    for (const auto& k : pedals) take_in(Received{now, source, EventKind::Pedal, 0, 0, k.channel});
}

}  // namespace live

void App::record(const telemetry::Event& event) {
    // Without a log the event is dropped.
    if (log) log->record(event);
}

void App::set_up_live(Instant now) {
    auto lg = live_log();
    const double offset = live::offset_from_ms(gpu ? gpu->settings.latency_ms : 0.0);
    auto source = midi_input::midir_source::MidirSource::create(ports, kClient);
    // Without a source, live stays empty. Live stepping then does nothing, and Record reports that
    // there is no MIDI client.
    if (!source) {
        lg->error("live: {}", source.error().message());
        return;
    }
    std::optional<std::string> filter;
    // An unset or invalid MIDI_DEVICE means no filter, so every input is taken.
    if (const char* v = std::getenv("MIDI_DEVICE"); v && base::utf8::valid(v)) filter = v;
    lg->info("live: MIDI client {}, device filter {}, latency offset {:+.1f} ms (Up/Down adjust by {} ms, clamped to "
             "±{:.0f} ms)",
             base::text::quoted(kClient), filter ? base::text::quoted(*filter) : "none (every input)", offset * 1000.0,
             5, 50.0);

    std::optional<live::Pinger> pinger;
    // Any failure in setting up the loopback is logged, and live input goes on without a probe.
    if (const char* v = std::getenv(kLoopVar); v && base::utf8::valid(v)) {
        auto loopback = midi_input::midir_source::Loopback::open(ports, kClient, v);
        if (!loopback) {
            lg->error("{}: no loopback: {}", kLoopVar, loopback.error().message());
        } else {
            lg->info("{}: a thread sends a note every {} ms to {}; the frame loop times its return", kLoopVar, 237,
                     base::text::quoted(loopback->port));
            auto channel = std::make_shared<live::ProbeChannel>();
            // The thread gets only a weak pointer to the channel. The pinger owns the receiving
            // end.
            auto held = std::make_shared<midi_input::midir_source::Loopback>(std::move(*loopback));
            std::weak_ptr<live::ProbeChannel> sender = channel;
            auto thread = base::thread::Thread::start("latency probe", [held, sender](const base::thread::Stop& stop) {
                live::Pinger::start(std::move(*held), sender, stop);
            });
            if (!thread) {
                lg->error("{}: no loopback: the probe thread could not start: {}", kLoopVar, thread.error());
            } else {
                pinger.emplace();
                pinger->receiver = std::move(channel);
                pinger->thread = std::move(*thread);
            }
        }
    }

    live::Live& l = live.emplace();
    l.source = std::move(*source);
    l.auto_ = midi_input::live::AutoConnect(filter);
    l.pinger = std::move(pinger);
    // Setting next_refresh to now makes the first live_step look for devices at once.
    l.next_refresh = now;
    l.last_report = now;
    l.clock.offset = offset;
    l.clock.start = now;
}

void App::live_step(Instant now) {
    if (!live) return;
    live::Live& l = *live;
    auto lg = live_log();
    // The offset is read again each step, so a changed latency setting applies at once.
    l.clock.offset = live::offset_from_ms(gpu ? gpu->settings.latency_ms : 0.0);

    std::vector<std::uint16_t> lost;
    // Devices are looked for at most once a second.
    if (now >= l.next_refresh) {
        for (const auto& c : l.auto_.refresh(*l.source)) {
            using Kind = midi_input::live::Change::Kind;
            switch (c.kind) {
                case Kind::Connected:
                    lg->info("live: connected {} as device {}", base::text::quoted(c.device.name), c.source);
                    l.connected_names.push_back(c.device.name);
                    break;
                case Kind::Disconnected:
                    lg->info("live: lost {} (device {})", base::text::quoted(c.device.name), c.source);
                    lost.push_back(c.source);
                    break;
                case Kind::Failed:
                    lg->warn("live: could not connect {}: {}", base::text::quoted(c.device.name), c.error);
                    break;
            }
        }
        l.next_refresh = now + 1s;
    }

    if (l.pinger) l.pinger->collect();

    l.source->drain(l.drained);
    // Events held in l.events are taken in after the ones just drained from the source.
    l.drained.insert(l.drained.end(), l.events.begin(), l.events.end());
    l.events.clear();
    for (const Received& r : l.drained) {
        if (r.overflow) {
            // Messages of that device were lost, maybe note-offs: what it still
            // holds ends now, as when it is unplugged, rather than never.
            lg->warn("live: input overflowed, some notes were lost");
            l.release_source(r.source, r.at);
            continue;
        }
        if (r.kind == EventKind::NoteOn) {
            // Only the newest kMostNoteOns instants are kept; the oldest is dropped first.
            if (l.note_ons.size() >= live::Live::kMostNoteOns) l.note_ons.pop_front();
            l.note_ons.push_back(r.at);
            if (l.pinger) l.pinger->answer(r.key, r.at);
        }
        l.take_in(r);
        // This count is reset with each report, so it reads as events per second.
        ++l.received;
    }
    l.drained.clear();
    // A lost device's messages were all drained above (disconnecting joins its
    // thread), so what it still holds is released now rather than never.
    for (std::uint16_t source : lost) l.release_source(source, now);

    // The count is reset each second even when info lines are not logged.
    if (now - l.last_report >= 1s) {
        l.last_report = now;
        if (lg->should_log(spdlog::level::info)) {
            std::vector<std::string> devices;
            for (const auto& [id, entry] : l.auto_.connected)
                devices.push_back(fmt::format("{}={}", entry.second, base::text::quoted(entry.first.name)));
            std::sort(devices.begin(), devices.end());
            const auto present = l.present_latency.summary();
            std::string tail;
            if (l.pinger) {
                const auto loop = l.pinger->samples.summary();
                tail = fmt::format(", loopback send→receive p50 {:.2f} p95 {:.2f} max {:.2f} ms ({} samples, {} "
                                   "unanswered)",
                                   loop.p50, loop.p95, loop.max, loop.count, l.pinger->pending.size());
            }
            lg->info("live: {} device(s) [{}], {} events/s, {} notes ({} held), pedal {}, offset {:+.1f} ms, "
                     "receive→present p50 {:.2f} p95 {:.2f} max {:.2f} ms ({} samples){}",
                     l.auto_.connected.size(), fmt::join(devices, ", "), l.received, l.timeline.notes().size(),
                     l.timeline.open_notes().size(), l.timeline.pedal_down_at(l.clock.position(now)) ? "down" : "up",
                     l.clock.offset * 1000.0, present.p50, present.p95, present.max, present.count, tail);
        }
        l.received = 0;
    }

    // Each name is moved out and then the list is cleared, so each connection is recorded once.
    for (auto& name : l.connected_names) record(telemetry::DeviceConnected{std::move(name)});
    l.connected_names.clear();
}

void App::present_samples(bool presented) {
    // On a frame that was not presented the note-ons are kept, and they are measured at the next
    // presented frame.
    if (!presented || !live) return;
    const Instant p = Clock::now();
    // Every note-on since the last presented frame gives one receive-to-present sample. Clearing
    // the list counts each note-on once.
    for (Instant i : live->note_ons) live->present_latency.push(ms_between(i, p));
    live->note_ons.clear();
}

void App::flash_quad(std::vector<render::quads::Instance>& quads) {
    // The white quad is drawn while unpresented note-ons remain, which is until the next presented
    // frame clears them.
    if (!gpu || !gpu->flash || !live || live->note_ons.empty()) return;
    render::quads::Instance white;
    white.pos = {0.0f, 0.0f};
    white.size = {static_cast<float>(gpu->config.width), static_cast<float>(gpu->config.height)};
    white.color = {1.0f, 1.0f, 1.0f, 1.0f};
    white.kind = 0;
    quads.push_back(white);
}

void App::recording_action(panel::Action action, Instant now) {
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, panel::Action::StartRecording>) start_recording(now);
            else if constexpr (std::is_same_v<T, panel::Action::StopRecording>) stop_recording(now);
            else static_assert(!recording_group<T>, "every recording action is handled");
        },
        action.value);
}

void App::start_recording(Instant now) {
    if (!live) {
        record_notice = "No MIDI client, so nothing to record.";
        return;
    }
    // Pressing Record while already recording does nothing.
    if (live->recorder) return;
    const double t = live->clock.stamp(now);
    std::vector<std::uint8_t> pedals;
    for (const auto& span : live->timeline.pedals()) {
        const double start = span.start, end = span.end;
        // The span is half-open, so a pedal released exactly at t counts as up.
        if (start <= t && t < end) pedals.push_back(span.channel);
    }
    live_log()->info("record: started at live time {:.3f} s, pedal down on [{}]", t, fmt::join(pedals, ", "));
    live->recorder = record::Recorder::begin(t, pedals);
    record_notice.reset();
}

void App::stop_recording(Instant now) {
    if (!live) return;
    auto lg = live_log();
    std::optional<record::Take> take;
    // The recorder is taken out first, so recording has stopped even if saving then fails.
    if (auto rec = std::exchange(live->recorder, std::nullopt)) {
        const double t = live->clock.stamp(now);
        const double elapsed = std::max(t - rec->start, 0.0);
        rec->close(t);
        take = record::trim(rec->events, rec->notes);
        if (take)
            lg->info("record: stopped after {:.1f} s, {} notes over {:.1f} s from the first note", elapsed, rec->notes,
                     take->duration);
        else
            lg->info("record: stopped after {:.1f} s, nothing was played", elapsed);
    }
    // With no new take and nothing kept in memory, nothing is written.
    if (!take && live->unsaved.empty()) {
        record_notice = "Nothing was played, so no file was written.";
        return;
    }
    auto saved = save_takes(std::move(take));
    if (!saved) return;
    const auto& [path, written] = *saved;
    // The duration is rounded to hundredths: 12.3456 s is logged as 12.35.
    record(telemetry::FileLoaded{written.notes, std::round(written.duration * 100.0) / 100.0});
    const std::string summary = files::summary(path, written.notes, written.duration);
    const bool opened = open_file(path, now);
    // A take still kept in memory keeps its notice, so it is not forgotten.
    if (!live->unsaved.empty()) return;
    record_notice = opened ? fmt::format("Saved and opened {}", summary)
                           : fmt::format("Saved {}; open it when the export is done", summary);
}

std::optional<std::pair<std::filesystem::path, record::Take>> App::save_takes(std::optional<record::Take> take) {
    auto lg = live_log();
    // Takes kept from an earlier failed save are written first, in order, before the new one.
    std::vector<record::Take> todo = std::exchange(live->unsaved, {});
    if (take) todo.push_back(std::move(*take));
    const auto folders = record::folders();
    const std::string stem = record::file_stem(std::chrono::system_clock::now());
    std::optional<std::pair<std::filesystem::path, record::Take>> last;
    for (auto& t : todo) {
        const auto bytes = midi_input::smf::write_smf(t.events);
        std::optional<std::filesystem::path> written;
        std::string first_error;
        // Folders are tried in order. The first write that works ends the loop, and the first
        // error is kept for the notice.
        for (const auto& folder : folders) {
            auto w = record::write_new(folder, stem, bytes);
            if (w) {
                written = std::move(*w);
                break;
            }
            lg->error("record: {}", w.error());
            if (first_error.empty()) first_error = w.error();
        }
        if (!written) {
            record_notice = fmt::format("Recording not saved: {}; it is kept and written at the next Stop", first_error);
            // A take that no folder accepted goes back into memory for the next Stop.
            live->unsaved.push_back(std::move(t));
            continue;
        }
        lg->info("record: wrote {}", files::shown(*written));
        last.emplace(std::move(*written), std::move(t));
    }
    // The result is the last take written, or nullopt when none could be written.
    return last;
}

void App::toggle_recording(Instant now) {
    if (!live || !live->recorder) start_recording(now);
    else stop_recording(now);
}

void App::live_exit() {
    if (!live) return;
    auto lg = live_log();
    // A take still running or kept in memory is written now: closing the
    // window must not lose what was played.
    if (auto rec = std::exchange(live->recorder, std::nullopt)) {
        // A running take is closed at the moment of exit. A take in which nothing was played is
        // dropped.
        const double t = live->clock.stamp(Clock::now());
        rec->close(t);
        if (auto take = record::trim(rec->events, rec->notes)) {
            lg->info("record: stopped at exit, {} notes over {:.1f} s from the first note", take->notes,
                     take->duration);
            live->unsaved.push_back(std::move(*take));
        }
    }
    if (!live->unsaved.empty()) {
        // Only one attempt is made. What still fails is logged as lost.
        save_takes(std::nullopt);
        if (!live->unsaved.empty()) lg->error("record: {} take(s) could not be written and are lost", live->unsaved.size());
    }
    live.reset();  // the probe thread is joined, the MIDI connections closed
}

}  // namespace desktop
