// The shell's side of a video export: starting a job from a request, the
// export step of each pass, the end of a job, the command-line export, the
// export actions and dialogs, the export's say in opening and closing files,
// and the export at the loop exit. The job's own mechanics are export_job.cpp.

#include <algorithm>
#include <csignal>

#include <epoxy/gl.h>
#include <fmt/format.h>

#include "base/bounded.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "export/ffmpeg.hpp"

namespace desktop {
namespace {

using namespace export_;

// A path as the form's entries hold it: raw, so the user edits the real name
// (log lines take files::shown, which escapes control characters).
std::string form_text(const fs::path& p) { return base::utf8::lossy(p.native()); }

// What a request needs before anything runs: the frame, the encoder program,
// the timing, and the job's painter (the one GPU object that can fail).
struct Plan {
    ::export_::Video video;
    fs::path program;
    double fall = 0.0;  // the video begins this long before file time zero
    std::uint64_t frames = 0;
    std::optional<render::painter::Painter> painter;

    double duration() const { return static_cast<double>(frames) / kFps; }
};

// The first step of a start: whatever refuses the request before the output's
// storage is asked, in order, or the plan with the encoder found. Nothing is
// started yet.
std::expected<Plan, std::string> refuse_or_locate(const App& app, const Request& request) {
    if (app.export_) return std::unexpected(std::string("an export is already running"));
    if (!app.playback) return std::unexpected(std::string("needs a MIDI file to export"));
    if (!app.gpu) return std::unexpected(std::string("the window is not up yet"));
    Plan plan;
    plan.video = {request.size.width(), request.size.height(), kFps};
    GLint max_texture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    const auto texture_limit = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(max_texture, 0)), kMaxTextureCap);
    if (auto beyond = beyond_limits(plan.video.width, plan.video.height, texture_limit, kMaxBufferBytes))
        return std::unexpected(*beyond);

    auto program = ::export_::ffmpeg::locate();
    if (!program) return std::unexpected(program.error().message);
    plan.program = std::move(*program);

    plan.fall = app.gpu->scene.fall_seconds;
    plan.frames = frame_count(app.playback->timeline.end(), plan.fall);
    auto painter = render::painter::Painter::create(false, true);
    if (!painter) return std::unexpected(painter.error());
    plan.painter.emplace(std::move(*painter));
    return plan;
}

// The sound a job starts with: the SoundFont's render running (Stage::Sound,
// with its WAV), or the encoder running with the request's audio file or with
// no sound (Stage::Encoding).
struct Sound {
    Stage stage;
    std::optional<::export_::Audio> audio;
    std::optional<sound::TempWav> wav;
};

// The third step, once the video file is there: the request's audio file,
// else the SoundFont's render, else no sound. Starts the render thread or the
// encoder, which writes the job's video.
std::expected<Sound, std::string> choose_sound(const App& app, const Request& request, const Job& job) {
    Sound s;
    const double duration = static_cast<double>(job.frames) / kFps;
    if (request.audio) {
        // The audio's MIDI time zero lands at `fall` seconds into the video.
        s.audio = ::export_::Audio{*request.audio, -job.from - request.offset, duration};
    } else if (const auto font = sound::resolve(app.args.soundfont, app.gpu->settings.soundfont)) {
        // The encoder starts once the sound is in the WAV, in the export step.
        auto reserved = sound::reserve_wav(app.scratch);
        if (!reserved) return std::unexpected(reserved.error());
        job_log()->info("export: rendering {} from {} into {} at {} Hz, frame 0 is sample 0 at {:.2f} s",
                        font->describe(), files::shown(font->path), files::shown(reserved->path()), sound::kExportRate,
                        job.from);
        // The render wakes the loop with its result, so the loop sleeps meanwhile.
        auto render = sound::Render::start(font->path, app.playback->timeline, reserved->path(), job.from, duration,
                                           [] { window::wake(); });
        if (!render) return std::unexpected(render.error());
        s.stage.value = Stage::Sound{std::move(*render)};
        s.wav = std::move(*reserved);
        return s;
    } else {
        job_log()->warn("export: no SoundFont, so the video has no sound");
    }
    auto encoder = start_encoder(job.ffmpeg, job.video, s.audio, job.partial, job.children);
    if (!encoder) return std::unexpected(encoder.error());
    s.stage.value = Stage::Encoding{std::move(*encoder)};
    return s;
}

// Once the output's storage has answered the start: the video file the job
// writes, and its sound (choose_sound). What the start found is logged.
std::expected<void, std::string> begin(const App& app, Job& job, const Request& request, Reservation::Made made) {
    auto log = job_log();
    for (const auto& stale : made.stale)
        log->info("export: deleted {}, which no run holds any more", files::shown(stale));
    if (made.stale_more > 0)
        log->info("export: deleted {} more beside {}, which no run holds any more", made.stale_more,
                  files::shown(request.output));
    if (made.held_here)
        log->warn("export: the program holds the video itself ({}): should the storage at {} stop answering, the "
                  "program's own close of it waits for it",
                  *made.held_here, files::shown(request.output));
    if (made.not_private)
        log->warn("export: the file system at {} keeps no modes of its own: the folder {} the video is written in "
                  "cannot be made private there",
                  files::shown(request.output), files::shown(made.video.path().parent_path()));
    job.partial = std::move(made.video);
    auto sound = choose_sound(app, request, job);
    if (!sound) return std::unexpected(sound.error());
    const ::export_::Video& video = job.video;
    if (const auto& audio = sound->audio)
        log->info("export: audio {} muxed as AAC {}, its {:.3f} s is MIDI time zero, so it starts {:.3f} s into the "
                  "video and is {}",
                  files::shown(audio->path), "192k", request.offset, audio->offset,
                  audio->offset < 0 ? "trimmed at the front" : "delayed by silence");
    log->info("export: {}x{} at {} fps, {} frames ({:.2f} s from {:.2f} s), ffmpeg {}", video.width, video.height,
              video.fps, job.frames, static_cast<double>(job.frames) / kFps, job.from, files::shown(job.ffmpeg));
    // Taken now, after the encoder or the sound started: its start is part of
    // the set-up, not of the time the video took.
    const Instant now = Clock::now();
    job.started = job.reported = now;
    if (std::holds_alternative<Stage::Encoding>(sound->stage.value)) job.encoding_since = now;
    job.stage = std::move(sound->stage);
    job.wav = std::move(sound->wav);
    return {};
}

}  // namespace

std::expected<void, std::string> App::start_export(const Request& request, bool cli) {
    auto plan = refuse_or_locate(*this, request);
    if (!plan) return std::unexpected(plan.error());
    // Written in a private folder beside the output and put in place once
    // whole, so that an export that fails never costs what is at the output
    // now. A helper looks at the output and makes the folder, and deletes
    // what a run that was killed left there.
    std::vector<fs::path> inputs = {playback->path};
    if (request.audio) inputs.push_back(*request.audio);
    auto reservation = Reservation::start(request.output, inputs);
    if (!reservation) return std::unexpected(reservation.error());

    const ::export_::Video video = plan->video;
    Job job(render::readback::Readback(video.width, video.height, kSlots), std::move(*plan->painter),
            FrameTarget(video.width, video.height));
    job.output = request.output;
    job.ffmpeg = plan->program;
    job.children = scratch->children();
    job.settings = gpu->settings;
    job.scene = gpu->scene;
    job.frame.reserve(video.frame_bytes());
    job.from = -plan->fall;
    job.frames = plan->frames;
    job.video = video;
    const Instant now = Clock::now();
    job.started = job.reported = now;
    // A storage that answers (nearly always) starts the export in this pass,
    // and its refusal is this start's; one that does not is waited for by the
    // export step, pass after pass, while the window draws.
    auto answer = reservation->poll(base::bounded::kCallLimit, scratch);
    if (!answer) {
        job.stage.value = Stage::Reserving{std::move(*reservation), request, now};
    } else if (!*answer) {
        return std::unexpected(answer->error());
    } else if (auto began = begin(*this, job, request, std::move(**answer)); !began) {
        // What the start made goes without a wait; the log names what stays.
        export_cleanups.add(job.wind_down(now, export_renders), Outcome{Outcome::Failed{began.error()}});
        return std::unexpected(began.error());
    }
    record(telemetry::ExportStarted{plan->frames});
    export_ = std::move(job);
    cli_export = cli;
    outcome.reset();
    return {};
}

void App::export_start_failed(EventLoop& loop, std::string error) {
    log::desktop()->error("export: cannot start: {}", error);
    Outcome failed{Outcome::Failed{std::move(error)}};
    wind_down_export(failed);  // what the start made goes, without a wait
    if (cli_export) {
        exit_status = 2;
        loop.exit();
    } else {
        outcome = std::move(failed);
    }
}

void App::wind_down_export(Outcome& ended) {
    export_::Job job = std::move(*export_);
    export_.reset();
    ended.pending = export_cleanups.add(job.wind_down(Clock::now(), export_renders), ended);
}

void App::settle_export(const Outcome& result) {
    const auto* wrote = std::get_if<Outcome::Wrote>(&result.value);
    if (!wrote) return;
    // What an end at once that comes now says, and its status for a script.
    scratch->settle(fmt::format("export: {} had been written{} before this end", files::shown(wrote->path),
                                wrote->cut_short ? ", cut short," : ""),
                    cli_export ? std::optional<int>(wrote->cut_short ? 1 : 0) : std::nullopt);
}

void App::export_ended(EventLoop& loop, Outcome result) {
    settle_export(result);
    if (auto* failed = std::get_if<Outcome::Failed>(&result.value))
        log::desktop()->error("export: failed: {}", failed->error);
    if (cli_export) {
        // Scripts read the status: 0 only for a whole video, whatever ended
        // the export otherwise (a Cancel from its window too).
        const auto* wrote = std::get_if<Outcome::Wrote>(&result.value);
        exit_status = wrote && !wrote->cut_short ? 0 : 1;
        loop.exit();
    }
    outcome = std::move(result);
}

bool App::stop_asked() const {
    // A signal is pending for the process until the watcher reads it (every
    // thread blocks the watched signals; the watcher takes them from a
    // signalfd), and the watcher's flag is set right after that read. Looked
    // at in that order, a signal read between the two looks shows in the
    // second: only a watcher paused between its read and its store, two
    // instructions apart, could hide one from both. So a signal sent to the
    // program before its encoder got its own is seen here once the encoder's
    // end is, whatever the threads' order. The loop's own look at the flag is
    // not enough: it comes before this pass, which may see the encoder's end.
    sigset_t pending;
    if (::sigpending(&pending) == 0)
        for (const int sig : {SIGINT, SIGTERM, SIGHUP})
            if (::sigismember(&pending, sig) == 1) return true;
    return stop_requested && stop_requested();
}

namespace {

// The pieces of the export step, each on the job in App::export_. Those that
// return a bool say whether the step goes on in this pass.

// A failure ends the job at once: its encoder is stopped and its video
// deleted by a clean-up that later passes look at, which names what stays.
void fail(App& app, EventLoop& loop, std::string error) {
    Outcome failed{Outcome::Failed{std::move(error)}};
    app.wind_down_export(failed);
    app.export_ended(loop, std::move(failed));
}

// The encoder has ended with an error. When a stop is under way that the loop
// has not seen yet, the stop ended it (a logout signals the program and its
// encoder together, and the encoder may end first): the exit, which comes
// next, finishes the job and judges the file it left.
void encoder_failed(App& app, EventLoop& loop, std::string error) {
    if (!app.stop_asked()) return fail(app, loop, std::move(error));
    app.export_->held = true;
}

// What the clean-ups of ended jobs came to: said on the card while it still
// shows the outcome they belong to.
void cleanups_step(App& app) {
    for (auto& done : app.export_cleanups.poll()) {
        if (!app.outcome || app.outcome->pending != done.ticket) continue;
        app.settle_export(done.outcome);
        app.outcome = std::move(done.outcome);
    }
}

// The encoder's stop and the deletion, or the helper's answer to the cancel:
// looked at without waiting, pass after pass, until they are done or the
// storage has not answered for a while.
void cancel_step(App& app, EventLoop& loop) {
    auto done = app.export_->cancelling(Clock::now(), app.export_cleanups);
    app.export_->held = !done;
    if (!done) return;
    app.export_.reset();
    app.export_ended(loop, std::move(*done));
}

// The output's storage, asked by a helper at the start: looked at without
// waiting; the loop sleeps until the next window frame meanwhile.
bool reserving_step(App& app, EventLoop& loop, Stage::Reserving& reserving) {
    auto answer = reserving.reservation.poll(std::chrono::milliseconds(0), app.scratch);
    if (!answer) {
        reserving.words.at("the start waits for the output's storage to answer", reserving.since, Clock::now());
        app.export_->held = true;
        return false;
    }
    const Request request = reserving.request;
    if (!*answer) return app.export_start_failed(loop, answer->error()), false;
    if (auto began = begin(app, *app.export_, request, std::move(**answer)); !began)
        return app.export_start_failed(loop, began.error()), false;
    return true;
}

// The helper that judges the video and puts it in place, the same way.
void concluding_step(App& app, EventLoop& loop, Stage::Concluding& concluding) {
    auto done = app.export_->concluded(std::chrono::milliseconds(0));
    if (!done) {
        concluding.words.at("putting the video in place waits for the output's storage to answer", concluding.since,
                            Clock::now());
        app.export_->held = true;
        return;
    }
    app.export_.reset();
    app.export_ended(loop, std::move(*done));
}

// Once every frame is staged: the rest handed over, the encoder's input
// ended, and once it has ended its file to a helper (Concluding).
bool after_last_frame(App& app, EventLoop& loop, bool busy) {
    Job& job = *app.export_;
    if (busy) {
        job.held = true;
        return false;
    }
    if (!job.pending.empty()) {
        if (auto r = job.drain_one(); !r) return encoder_failed(app, loop, r.error()), false;
        return true;
    }
    if (!job.ending) {
        job.end_input();
        return true;
    }
    // Its end may be a stop's that the loop has not seen yet.
    if (auto failed = job.conclude(app.stop_asked())) {
        app.export_.reset();
        app.export_ended(loop, std::move(*failed));
        return false;
    }
    return true;
}

// One repetition of the export step: the storage's answers, the sound, then
// frames rendered ahead into the free slots while the encoder writes on a
// thread of its own; the pass is left to the window once its frame is due or
// nothing more can be done before a thread of the job wakes the loop.
bool advance(App& app, EventLoop& loop, Instant deadline) {
    Job& job = *app.export_;
    job.held = false;
    if (auto* reserving = std::get_if<Stage::Reserving>(&job.stage.value)) return reserving_step(app, loop, *reserving);
    if (auto* concluding = std::get_if<Stage::Concluding>(&job.stage.value))
        return concluding_step(app, loop, *concluding), false;
    const auto encoding = job.await_sound(Clock::now());
    if (!encoding) return fail(app, loop, encoding.error()), false;
    if (!*encoding) {
        // The sound still renders; its thread wakes the loop when it is done.
        job.held = true;
        return false;
    }
    const auto busy = job.encoder_busy(Clock::now());
    if (!busy) return encoder_failed(app, loop, busy.error()), false;
    if (job.next >= job.frames) return after_last_frame(app, loop, *busy);
    if (job.pending.size() >= kSlots) {
        if (*busy) {
            job.held = true;
            return false;
        }
        if (auto r = job.drain_one(); !r) return encoder_failed(app, loop, r.error()), false;
    }
    if (auto r = job.render_next(app.playback->timeline); !r) return fail(app, loop, r.error()), false;
    const Instant now = Clock::now();
    job.report(now);
    return now < deadline;
}

}  // namespace

void App::export_step(EventLoop& loop) {
    export_renders.collect();
    cleanups_step(*this);
    // Once the loop exits, the exit finishes the job at once: a frame more
    // would only keep it waiting.
    if (!gpu || !export_ || !playback || loop.exiting) return;
    if (export_->cancelled) return cancel_step(*this, loop);
    const Instant deadline = gpu->deadline;
    while (export_ && advance(*this, loop, deadline)) {
    }
}

std::expected<void, Stop> App::start_cli_export() {
    export_::Request request{*args.export_, args.audio, args.audio_offset, args.size};
    if (auto started = start_export(request, true); !started) {
        log::desktop()->error("export: cannot start: {}", started.error());
        return std::unexpected(Stop{2});
    }
    return {};
}

void App::export_action(panel::Action action, Instant now) {
    auto log = log::desktop();
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, panel::Action::ChooseVideo>) {
                if (!gpu) return;
                std::filesystem::path suggested;
                if (auto r = gpu->form.request()) suggested = r->output;
                else if (playback) suggested = files::with_extension(playback->path, "mp4");
                else suggested = fmt::format("video.{}", "mp4");
                if (gpu->dialog.purpose) return;
                files::DialogSpec spec;
                spec.title = "Save the video as";
                spec.filters = {{"MP4 video", {"*.mp4"}}};
                spec.save = true;
                spec.file_name = files::file_name(suggested);
                spec = files::in_folder_of(spec, suggested);
                start_dialog(files::DialogPurpose::SaveVideo, spec,
                             fmt::format("export: save dialog opened at {}", files::shown(suggested)));
            } else if constexpr (std::is_same_v<T, panel::Action::ChooseAudio>) {
                if (!gpu) return;
                std::optional<std::filesystem::path> start;
                if (auto r = gpu->form.request(); r && r->audio) start = r->audio;
                else if (playback) start = playback->path;
                if (gpu->dialog.purpose) return;
                files::DialogSpec spec;
                spec.title = "Choose the audio to mux in";
                spec.filters = {{"Audio files", {"*.wav", "*.flac", "*.mp3", "*.m4a", "*.aac", "*.ogg", "*.aiff"}},
                                {"All files", {"*"}}};
                spec = files::in_folder_of(spec, start);
                start_dialog(files::DialogPurpose::ChooseAudio, spec, "export: audio dialog opened");
            } else if constexpr (std::is_same_v<T, panel::Action::StartExport>) {
                if (!gpu) return;
                auto request = gpu->form.request();
                if (!request) return;
                if (auto started = start_export(*request, false); !started) {
                    log->error("export: cannot start: {}", started.error());
                    outcome = export_::Outcome{export_::Outcome::Failed{started.error()}};
                }
            } else if constexpr (std::is_same_v<T, panel::Action::CancelExport>) {
                if (!export_) return;
                // Never waits: the export step sees it through, pass after
                // pass, and ends the job with the cancel's outcome.
                export_->cancel(now, export_renders);
            } else {
                static_assert(!export_group<T>, "every export action is handled");
            }
        },
        action.value);
}

void App::start_dialog(files::DialogPurpose purpose, const files::DialogSpec& spec, const std::string& opened) {
    auto pick = files::Pick::start(spec, scratch->children());
    if (!pick) {
        log::desktop()->error("export: cannot start the dialog: {}", pick.error());
        return;
    }
    gpu->dialog.purpose = purpose;
    gpu->dialog.pick = std::move(*pick);
    log::desktop()->info("{}", opened);
}

bool App::export_refuses_open(const std::filesystem::path& path) {
    if (!export_) return false;
    log::desktop()->warn("file: {} not opened, an export is running", files::shown(path));
    if (gpu) gpu->file_notice = "An export is running; the file can change when it finishes.";
    return true;
}

bool App::export_refuses_close() {
    if (!export_) return false;
    log::desktop()->warn("file: not closed, an export is running");
    return true;
}

void App::export_file_changed() { outcome.reset(); }

void App::export_dialog_answered(files::DialogPurpose purpose, std::optional<std::filesystem::path> path, Instant) {
    auto log = log::desktop();
    if (purpose == files::DialogPurpose::SaveVideo) {
        if (!path) return log->info("export: save dialog closed without a file");
        const auto video = export_::with_mp4(*path);
        log->info("export: video will be written to {}", files::shown(video));
        if (gpu) gpu->form.video = form_text(video);
    } else if (purpose == files::DialogPurpose::ChooseAudio) {
        if (!path) return log->info("export: audio dialog closed without a file");
        log->info("export: audio picked {}", files::shown(*path));
        if (gpu) gpu->form.audio = form_text(*path);
    }
}

bool App::exit_finishes_export() const {
    if (!export_ || !gpu) return false;
    const auto& stage = export_->stage.value;
    // Nothing to finish before the encoder runs, nor without a frame for it,
    // nor once a cancel has come: a cancelled video is not finished.
    if (export_->cancelled || std::holds_alternative<export_::Stage::Reserving>(stage) ||
        std::holds_alternative<export_::Stage::Sound>(stage))
        return false;
    return std::holds_alternative<export_::Stage::Concluding>(stage) || export_->frames_for_encoder(true) > 0;
}

void App::export_exit() {
    if (export_ && gpu) {
        const bool finishes = exit_finishes_export();
        export_::Job job = std::move(*export_);
        export_.reset();
        if (cli_export) exit_status = 1;  // cut short, unless every frame reached the file
        const Instant now = Clock::now();
        auto log = log::desktop();
        const bool concluding = std::holds_alternative<export_::Stage::Concluding>(job.stage.value);
        const auto cancel = [&](const char* why) {
            log->warn("export: stopped {}", why);
            export_::Job::cancel_now(std::move(job), now, export_renders, export_cleanups);
        };
        if (job.cancelled) {
            cancel("while it was being cancelled; the rest of the cancel is left to its helpers");
        } else if (std::holds_alternative<export_::Stage::Reserving>(job.stage.value)) {
            cancel("while the output's storage was asked for the video file, nothing written");
        } else if (std::holds_alternative<export_::Stage::Sound>(job.stage.value)) {
            cancel("while the sound was rendering, nothing written");
        } else if (!finishes) {
            // No frame, no video: what is at the output stays as it is.
            cancel("before the first frame, nothing written");
        } else {
            finishing_export(true);  // before the line, which tells that the finish has begun
            if (concluding) {
                log->info("export: the encoder has ended; the exit waits for its video to be put in place");
            } else {
                const auto p = job.progress(now);
                log->warn("export: stopped at frame {}/{}, finishing the file with what was rendered", p.next,
                          p.frames);
                job.stop_early();
            }
            const auto done = job.finish(true, true);
            finishing_export(false);
            settle_export(done);
            if (const auto* failed = std::get_if<export_::Outcome::Failed>(&done.value))
                log->error("export: failed: {}", failed->error);
            const auto* wrote = std::get_if<export_::Outcome::Wrote>(&done.value);
            if (cli_export && wrote && !wrote->cut_short) exit_status = 0;
        }
    }
    export_.reset();  // without a window: released with nothing more to do
    // What cancels and failures left to their helpers, within the exit's
    // bounds; what the storage has not answered by then is said and left.
    export_cleanups.finish_at_exit();
    // The window is hidden by now, so the sound threads still running may take their time.
    export_renders.wait_all();
}

int App::export_display_lost() {
    export_::Job& job = *export_;
    auto log = log::desktop();
    const auto nothing = [&](const char* when) {
        log->warn("export: stopped {}, nothing written", when);
        log->error("export: failed: the connection to the X server was lost");
        return 1;
    };
    if (job.cancelled) {
        // What the cancel has not deleted yet is still listed: the end at
        // once deletes it, or its helper does, as a conclusion's helper puts
        // the video in place or deletes it once the storage answers.
        log->warn("export: the connection to the X server was lost while the export was being cancelled");
        return 1;
    }
    if (std::holds_alternative<export_::Stage::Reserving>(job.stage.value))
        return nothing("while the output's storage was asked for the video file");
    if (std::holds_alternative<export_::Stage::Sound>(job.stage.value))
        return nothing("while the sound was rendering");
    if (!std::holds_alternative<export_::Stage::Concluding>(job.stage.value)) {
        // The frames staged but not handed over are in GL buffers, out of reach now.
        if (job.frames_for_encoder(false) == 0) return nothing("before a frame reached the encoder");
    }
    // No window to close any more: a first signal from here on asks for the
    // end that follows the finish.
    finishing_export(true);
    if (!std::holds_alternative<export_::Stage::Concluding>(job.stage.value)) {
        const auto p = job.progress(Clock::now());
        log->warn("export: the connection to the X server was lost at frame {}/{}, finishing the file with the {} "
                  "frames the encoder has",
                  p.next, p.frames, job.written);
        job.stop_early();
    }
    // This runs within Xlib's handler of the lost connection (window.cpp),
    // which is safe only because no other thread calls Xlib and nothing here
    // does: the finish makes no GL or window-system call without the display.
    const auto done = job.finish(true, false);
    settle_export(done);
    if (const auto* failed = std::get_if<export_::Outcome::Failed>(&done.value)) {
        log->error("export: failed: {}", failed->error);
        return 1;
    }
    const auto* wrote = std::get_if<export_::Outcome::Wrote>(&done.value);
    return cli_export && wrote && !wrote->cut_short ? 0 : 1;
}

}  // namespace desktop
