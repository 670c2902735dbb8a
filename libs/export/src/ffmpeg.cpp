#include "export/ffmpeg.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace export_::ffmpeg {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// How long the last lines (and the end) of a program that has gone may take to arrive.
constexpr std::chrono::milliseconds kReaderGrace{2000};
constexpr std::chrono::milliseconds kReaderStep{50};
// What the error reader still reads once stopped: all that a pipe holds
// (64 KiB unless enlarged), and a bound on a process that still writes.
constexpr std::size_t kDrainBytes = 1 << 20;
// How often a wait under the idle limit, or for the rest of the program's
// group once it has ended, looks at what the group does.
constexpr std::chrono::milliseconds kIdleSample{100};
// How often the group is looked at after it was killed, until it has gone.
constexpr std::chrono::milliseconds kKilledStep{10};
// Once the program has ended, what it left in its group may do nothing for
// this long before it is killed, exit or not: a wrapper's encoder that is
// still finishing the file works and keeps the wait's own limit, while a
// forgotten `sleep` must not hold the export for the whole end limit.
constexpr std::chrono::milliseconds kLeftIdle{2000};
// The longest one poll of the writer's waits sleeps, and how late a busy
// machine may wake it after that.
constexpr std::chrono::milliseconds kPollStep{1000};
constexpr std::chrono::milliseconds kLateWake{250};

// The time the program ran, which every limit of the writer's waits counts
// and their messages show, rather than wall time. A user who stops the
// program (Ctrl+Z in a terminal) does not stop the encoder, which runs in a
// process group of its own: in wall time the stop would count against the
// encoder, and after `fg` the export would fail blaming it. So each wait polls
// for at most kPollStep at a time and reads the clock after each poll; an
// interval between two readings longer than a poll can take was a stop, and
// counts only as long as a poll can take.
class RunClock {
public:
    // The time run since the clock was made, as of this reading.
    Clock::duration now() {
        const auto at = Clock::now();
        ran_ += std::min<Clock::duration>(at - last_, kPollStep + kLateWake);
        last_ = at;
        return ran_;
    }

private:
    Clock::time_point last_ = Clock::now();
    Clock::duration ran_{};
};

// How long a poll may sleep with `left` to go before a limit passes: never
// longer than kPollStep, so that the run clock is read often enough to tell a stop.
int poll_step(Clock::duration left) {
    const auto step = std::min<Clock::duration>(left, kPollStep);
    return static_cast<int>(std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(step).count(), 0));
}

// Whether a line of the program's says that it could not open its output
// through descriptor 3 because that is not the folder it was given (closed:
// "No such file or directory"; another file: "Not a directory"). ffmpeg 5
// names the path and the error ("file:/proc/self/fd/3/partial.mp4: Not a
// directory"), later ones put "Error opening output " before the path, with
// "[out#0/mp4 @ 0x…] " before that. Its other lines that name the path (a
// full disk's "Error writing trailer of file:…") come once it was open.
bool open_failed_through_fd3(std::string_view line) {
    if (line.starts_with('[')) {
        const auto end = line.find("] ");
        if (end != std::string_view::npos) line.remove_prefix(end + 2);
    }
    for (const std::string_view before : {"Error opening output ", "file "})
        if (line.starts_with(before)) line.remove_prefix(before.size());
    return line.starts_with("file:/proc/self/fd/3/") &&
           (line.ends_with(": No such file or directory") || line.ends_with(": Not a directory"));
}

// "\nffmpeg said:" and the tail's lines when there are any, each indented:
// the text reaches the log, where a line of the program's own that began at
// the margin could pass for a log entry. When the program was to write
// through descriptor 3 (`through_fd3`) and could not open its output there,
// what a wrapper that runs it must do follows: one that closes the
// descriptors it was given (sudo does by default, so do container and remote
// runners) leaves the program without its folder.
std::string quoted(const Tail& tail, bool through_fd3) {
    const std::string lines = tail.text();
    if (lines.empty()) return {};
    std::string text = "\nffmpeg said:";
    bool lost_fd3 = false;
    for (std::string_view rest = lines;;) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        text += "\n  ";
        text += line;
        lost_fd3 = lost_fd3 || (through_fd3 && open_failed_through_fd3(line));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lost_fd3)
        text += "\nthe encoder could not reach its output through descriptor 3: a wrapper that runs it must keep "
                "descriptor 3 open (sudo closes it unless allowed to keep it with -C 4)";
    return text;
}

// The encoder is bound to its caller by both rules: killed with the thread that
// starts it, so it cannot run on for ever waiting for frames behind a program
// killed outright, and deaf to a session's termination signals, which the
// caller answers by ending the input (the video cut where its frames stop).
constexpr process::Bond kEncoderBond{.killed_with_starting_thread = true, .session_signals_held = true};

// "{context}: {system}": what ended the writing.
std::string failed(std::string_view context, std::string_view system) { return fmt::format("{}: {}", context, system); }

spdlog::logger& logger() {
    static const auto log = base::log::named("export::ffmpeg");
    return *log;
}

// "file:" and the absolute path: ffmpeg then takes it as a local file whatever it
// looks like ("-x.mp4", "http://...", "concat:...").
std::string file_url(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    return "file:" + abs.native();
}

}  // namespace

Environment Environment::from_process() {
    Environment env;
    if (const char* v = std::getenv("FFMPEG")) env.ffmpeg = v;
    if (const char* v = std::getenv("PATH")) env.path = v;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) env.executable = exe;
    return env;
}

std::expected<fs::path, Error> locate(const Environment& env) {
    if (env.ffmpeg) {
        const fs::path p(*env.ffmpeg);
        if (!p.empty() && base::file::regular_file(p)) return p;
        return std::unexpected(Error{fmt::format("FFMPEG={} is not a file", base::file::shown(p))});
    }
    if (env.executable && env.executable->has_parent_path()) {
        const fs::path beside = env.executable->parent_path() / "ffmpeg";
        if (base::file::regular_file(beside)) return beside;
    }
    if (env.path) {
        std::string_view rest = *env.path;
        for (;;) {
            const auto colon = rest.find(':');
            const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "ffmpeg";
            if (base::file::regular_file(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::unexpected(Error{"no ffmpeg beside the executable or on PATH; set FFMPEG to its location"});
}

std::string audio_filter(double offset) {
    if (offset == 0.0) return "apad";
    if (offset > 0.0) return fmt::format("adelay={:.0f}:all=1,apad", offset * 1000.0);
    return fmt::format("atrim=start={:.3f},asetpts=PTS-STARTPTS,apad", -offset);
}

std::vector<std::string> arguments(const Video& video, const std::optional<Audio>& audio, const fs::path& output) {
    std::vector<std::string> a = {
        "-hide_banner", "-loglevel", "error", "-nostats", "-y",
        "-f", "rawvideo", "-pix_fmt", "bgra",
        "-video_size", fmt::format("{}x{}", video.width, video.height),
        "-framerate", std::to_string(video.fps), "-i", "pipe:0",
    };
    if (audio) {
        a.insert(a.end(), {"-i", file_url(audio->path), "-map", "0:v:0", "-map", "1:a:0", "-af",
                           audio_filter(audio->offset), "-c:a", "aac", "-b:a", "192k", "-t",
                           fmt::format("{:.3f}", audio->duration), "-shortest"});
    }
    a.insert(a.end(), {"-vf",
                       "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,"
                       "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv",
                       "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-movflags", "+faststart",
                       // An MP4 whatever the output's name: a name ending in ".mkv"
                       // would otherwise choose a container the export does not make.
                       "-f", "mp4", file_url(output)});
    return a;
}

void Tail::push(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::string Tail::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines_[i];
    }
    return out;
}

void Tail::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    closed_cv_.notify_all();
}

bool Tail::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return closed_cv_.wait_for(lock, limit, [&] { return closed_; });
}

void read_lines(int fd, int stop_fd, Tail& tail) {
    std::string line;
    bool cut = false;  // the current line passed the cap; the rest of it is dropped
    auto end_line = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        tail.push(base::text::escaped(line));  // the encoder's words reach the log
        line.clear();
        cut = false;
    };
    char buf[8192];
    // Once stopped, only what the pipe holds already is read, up to kDrainBytes.
    bool stopped = false;
    std::size_t drained = 0;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd >= 0 && !stopped ? 2 : 1, stopped ? 0 : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!stopped && stop_fd >= 0 && (fds[1].revents & POLLIN)) {
            stopped = true;
            continue;
        }
        if (stopped && (n == 0 || drained >= kDrainBytes)) break;  // what was said has been read
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && !stopped) continue;
            break;
        }
        if (got == 0) break;
        drained += stopped ? static_cast<std::size_t>(got) : 0;
        for (std::string_view chunk(buf, static_cast<std::size_t>(got)); !chunk.empty();) {
            const auto nl = chunk.find('\n');
            const auto part = chunk.substr(0, nl);
            if (!cut) {
                // One byte over the cap is kept so a "\r" just before "\n" still goes.
                const std::size_t room = Tail::kLineBytes + 1 - line.size();
                line.append(part.substr(0, room));
                if (part.size() > room) cut = true;
            }
            if (nl == std::string_view::npos) break;
            if (line.size() > Tail::kLineBytes) line.resize(line.back() == '\r' ? Tail::kLineBytes + 1 : Tail::kLineBytes);
            end_line();
            chunk.remove_prefix(nl + 1);
        }
    }
    // A last line without its line break: the program's end or its kill cut it.
    if (!line.empty() || cut) end_line();
    tail.close();
}

struct Ffmpeg::Input {
    enum class Task { None, Frame, End };

    process::Fd fd;       // the program's standard input (non-blocking); the writer closes it at the end
    process::Fd exit_fd;  // readable once the program has ended
    pid_t pid;            // the program, which leads its group; not reaped while the writer runs
    std::shared_ptr<Tail> tail;
    std::function<void()> on_idle;
    base::thread::Waker work;  // a task was handed over, or the limits changed
    const std::chrono::milliseconds frame_limit, end_limit;
    // How long the program may do nothing at all while a wait lasts; 0 for no
    // such limit (until an exit sets one).
    std::atomic<std::int64_t> idle_ms{0};

    std::mutex mutex;
    std::condition_variable idle;
    // Under `mutex`. While the task is Frame the writer reads `buffer` without it.
    Task task = Task::None;
    std::vector<std::uint8_t> buffer;
    std::uint64_t written = 0;  // frames wholly written
    std::optional<std::string> error;  // what ended the writing

    Input(process::Fd in, process::Fd exit, pid_t program, std::shared_ptr<Tail> t, Options& options,
          base::thread::Waker w)
        : fd(std::move(in)),
          exit_fd(std::move(exit)),
          pid(program),
          tail(std::move(t)),
          on_idle(std::move(options.on_idle)),
          work(std::move(w)),
          frame_limit(options.frame_limit),
          end_limit(options.end_limit) {}

    // The writer thread: one task at a time, each reported when done.
    void run(const base::thread::Stop& stop) {
        // A write to a program that has gone (or was just killed) answers EPIPE;
        // its SIGPIPE stays pending on this thread instead of ending the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (;;) {
            pollfd fds[2] = {{work.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;  // interrupted; nothing else can fail here
            if (stop.requested()) return;
            work.clear();
            Task t;
            std::uint64_t index;
            {
                std::lock_guard lock(mutex);
                t = task;
                index = written;
            }
            if (t == Task::None) continue;
            std::optional<std::string> trouble = t == Task::Frame ? write_buffer(index, stop) : end(stop);
            if (stop.requested()) return;
            {
                std::lock_guard lock(mutex);
                if (trouble) error = std::move(trouble);
                else if (t == Task::Frame) ++written;
                task = Task::None;
            }
            idle.notify_all();
            if (on_idle) on_idle();
        }
    }

    // Bytes in the pipe that the program has not read yet.
    std::size_t queued() const {
        int n = 0;
        return ::ioctl(fd.get(), FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // One wait on the program, bounded twice: by `limit` from its start, and,
    // once an exit has set the idle limit, by how long the program's process
    // group has done nothing at all (no CPU time, no byte read or written, no
    // thread of its processes running or blocked in the kernel), sampled every
    // kIdleSample. A program that works may take up to `limit`; one that only
    // waits goes after the idle limit. Once the program itself has ended
    // (`leader_ended`), the wait goes on for the rest of its group, sampled
    // every kIdleSample as well, under the same limits. Both count the time
    // this program ran (RunClock), from the wait's start.
    struct Wait {
        Wait(const Input& in, std::chrono::milliseconds lim) : input(in), limit(lim) {}

        const Input& input;
        const std::chrono::milliseconds limit;
        RunClock clock;  // started with the wait
        bool leader_ended = false;
        // The group at the last sample; none when no process of it is left.
        std::optional<process::Activity> sample;
        // The idle watch, once it has begun: what the group had done at the
        // last sample, and when it began or the group was last seen working.
        bool watching = false;
        process::Activity seen;
        Clock::duration active{};  // on `clock`

        // How long the next poll may sleep, or why the wait is over.
        struct Over {
            bool idle = false;  // the idle limit passed (else `limit` did)
        };
        std::variant<int, Over> next() {
            const std::chrono::milliseconds idle_limit = this->idle_limit();
            const bool idle_watch = idle_limit.count() > 0;
            if (idle_watch || leader_ended) sample = process::activity(input.pid);
            const auto ran = clock.now();
            if (ran >= limit) return Over{false};
            if (idle_watch) {
                // A group that is gone does nothing: all its figures read as none.
                const process::Activity now_seen = sample.value_or(process::Activity{});
                if (!watching || now_seen.worked_since(seen)) active = ran;
                watching = true;
                seen = now_seen;
                if (ran - active >= idle_limit) return Over{true};
            }
            const int step = poll_step(limit - ran);
            if (idle_watch || leader_ended) return std::min(step, static_cast<int>(kIdleSample.count()));
            return step;
        }
        // The exit's idle limit, or the one for what the program left in its
        // group once it has ended, whichever is shorter; zero for none.
        std::chrono::milliseconds idle_limit() const {
            const std::chrono::milliseconds exit_limit{input.idle_ms.load()};
            if (!leader_ended) return exit_limit;
            return exit_limit.count() > 0 ? std::min(exit_limit, kLeftIdle) : kLeftIdle;
        }
        // Whether the program has ended and nothing else of its group runs,
        // as the last `next` saw it.
        bool group_ended() const { return leader_ended && (!sample || sample->alive == 0); }
        double seconds() { return Seconds(clock.now()).count(); }
        // "(the limit for a frame is 30 s)" or, once idle, what passed idle and the exit's limit.
        std::string why(const Over& over, std::string_view what_limit) {
            if (!over.idle) return fmt::format("(the {} is {} s)", what_limit, Seconds(limit).count());
            return fmt::format("and did nothing at all in its last {:.1f} s (the limit {} is {} s)",
                               Seconds(clock.now() - active).count(),
                               leader_ended ? "once ffmpeg has ended" : "at an exit", Seconds(idle_limit()).count());
        }
    };

    // The program has ended (not reaped), but what it started in its group
    // (the encoder behind a wrapper script that does not exec it, on its way
    // through a signal that ended the script) may still be writing the file:
    // waits until none of them runs, within `wait`'s limits, then kills the
    // group (SIGKILL; the id stays the group's while its leader is unreaped)
    // and waits a moment for what was left to go; what the kernel holds past
    // that is left, logged. False when stopped.
    bool await_group(Wait& wait, const base::thread::Stop& stop) {
        wait.leader_ended = true;
        for (;;) {
            const auto next = wait.next();
            if (wait.group_ended()) return true;
            if (const auto* over = std::get_if<Wait::Over>(&next)) {
                logger().warn("export: ffmpeg ended, but {} process(es) of its group still ran {:.1f} s into the wait "
                              "for it {}; they are killed",
                              wait.sample ? wait.sample->alive : 0, wait.seconds(), wait.why(*over, "limit"));
                break;
            }
            pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {work.fd(), POLLIN, 0}};
            if (::poll(fds, 2, std::get<int>(next)) < 0 && errno != EINTR) break;
            if (stop.requested()) return false;
            if (fds[1].revents & POLLIN) work.clear();
        }
        ::kill(-pid, SIGKILL);
        // Killed processes go at once, but for one that first finishes a system
        // call, and one stuck in the kernel (a writer on a storage that does
        // not answer), which goes only when the kernel lets it.
        for (RunClock clock;;) {
            const auto left = process::activity(pid);
            if (!left || left->alive == 0) return true;
            if (clock.now() >= kReaderGrace) {
                logger().warn("export: {} process(es) of the encoder's group are stuck in the kernel; they end when "
                              "their storage answers",
                              left->alive);
                return true;
            }
            pollfd fds[1] = {{stop.fd(), POLLIN, 0}};
            if (::poll(fds, 1, static_cast<int>(kKilledStep.count())) > 0 && stop.requested()) return false;
        }
    }

    // Writes the whole buffer, waiting on the pipe; the error that ends the
    // writing. A program that takes less than the whole frame within the
    // frame limit counts as stalled, whether it took nothing or trickles.
    std::optional<std::string> write_buffer(std::uint64_t index, const base::thread::Stop& stop) {
        const std::string context = fmt::format("writing frame {}", index);
        const std::uint8_t* at = buffer.data();
        std::size_t left = buffer.size();
        Wait wait{*this, frame_limit};
        const std::size_t queued_before = queued();
        while (left > 0) {
            const ssize_t n = ::write(fd.get(), at, left);
            if (n > 0) {
                at += n;
                left -= static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) return failed(context, "failed to write whole buffer");
            if (errno == EINTR) continue;
            if (errno != EAGAIN)
                return gone(context, index * buffer.size() + (buffer.size() - left), errno, wait, stop);
            const auto next = wait.next();
            if (const auto* over = std::get_if<Wait::Over>(&next)) {
                // What the program read, not what the pipe holds for it.
                const std::size_t written = buffer.size() - left, waiting = queued();
                const std::size_t taken = written + queued_before > waiting ? written + queued_before - waiting : 0;
                const std::string what =
                    taken == 0 ? std::string("no data") : fmt::format("{} bytes, less than a frame of {},", taken, buffer.size());
                return failed(context, fmt::format("the encoder took {} in {:.1f} s {}", what, wait.seconds(),
                                                   wait.why(*over, "limit for a frame")));
            }
            pollfd fds[3] = {{fd.get(), POLLOUT, 0}, {stop.fd(), POLLIN, 0}, {work.fd(), POLLIN, 0}};
            if (::poll(fds, 3, std::get<int>(next)) < 0 && errno != EINTR) return failed(context, std::strerror(errno));
            if (stop.requested()) return std::nullopt;
            if (fds[2].revents & POLLIN) work.clear();
        }
        return std::nullopt;
    }

    // The program closed its input (`code` is the write's error) after
    // `written` bytes had gone into the pipe: its end, what it started in its
    // group (within `wait`'s limits) and its last words get a moment to arrive,
    // and its end is named rather than the broken pipe where that says more: a
    // signal that killed it, or a clean exit with frames untaken (what it took
    // is what went in less what the pipe still holds).
    std::optional<std::string> gone(const std::string& context, std::uint64_t written, int code, Wait& wait,
                                    const base::thread::Stop& stop) {
        const std::string system = std::strerror(code);
        for (RunClock clock;;) {
            const auto ran = clock.now();
            if (ran >= kReaderGrace) break;
            pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(fds, 2, poll_step(kReaderGrace - ran)) < 0 && errno != EINTR) break;
            if (stop.requested()) return std::nullopt;
            if (fds[0].revents & POLLIN) {
                if (!await_group(wait, stop)) return std::nullopt;
                break;
            }
        }
        for (RunClock clock; !stop.requested() && clock.now() < kReaderGrace;)
            if (tail->wait_closed(kReaderStep)) break;
        const auto status = process::ended_status(exit_fd.get());
        if (status && WIFSIGNALED(*status)) return failed(context, "ffmpeg failed: " + process::describe_status(*status));
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            return failed(context, fmt::format("ffmpeg ended ({}) after taking {} frames", process::describe_status(*status),
                                               (written - std::min<std::uint64_t>(queued(), written)) / buffer.size()));
        return failed(context, system);
    }

    // Closes the input, so the program sees the end of the frames, and waits
    // for it, and then for the rest of its group, to end (it is reaped by the
    // caller) within the end limit.
    std::optional<std::string> end(const base::thread::Stop& stop) {
        fd.reset();
        Wait wait{*this, end_limit};
        for (;;) {
            const auto next = wait.next();
            if (const auto* over = std::get_if<Wait::Over>(&next))
                return fmt::format("the encoder did not end within {:.1f} s after its input ended {}", wait.seconds(),
                                   wait.why(*over, "limit"));
            pollfd fds[3] = {{exit_fd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {work.fd(), POLLIN, 0}};
            if (::poll(fds, 3, std::get<int>(next)) < 0 && errno != EINTR)
                return failed("waiting for ffmpeg", std::strerror(errno));
            if (stop.requested()) return std::nullopt;
            if (fds[0].revents & POLLIN) {
                await_group(wait, stop);
                return std::nullopt;
            }
            if (fds[2].revents & POLLIN) work.clear();
        }
    }
};

std::expected<std::unique_ptr<Ffmpeg>, Error> Ffmpeg::start(const fs::path& program, const Video& video,
                                                            const std::optional<Audio>& audio,
                                                            const fs::path& output, Options options) {
    if (audio && !base::file::regular_file(audio->path))
        return std::unexpected(Error{fmt::format("audio file {} does not exist", base::file::shown(audio->path))});
    std::vector<std::string> argv = {program.native()};
    const fs::path written = options.output_folder >= 0 ? fs::path("/proc/self/fd/3") / output.filename() : output;
    const auto args = arguments(video, audio, written);
    argv.insert(argv.end(), args.begin(), args.end());
    // A program path without a slash would be looked up on PATH; this one is already found.
    if (program.native().find('/') == std::string::npos) argv[0] = "./" + program.native();

    // Bound to the calling thread: a program killed outright takes its encoder with it.
    auto child = process::Child::spawn(
        argv, {process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Pipe, options.output_folder}, kEncoderBond,
        options.children);
    if (!child) return std::unexpected(Error{fmt::format("cannot start {}: {}", base::file::shown(program), child.error())});
    process::Fd in = child->take_stdin();
    process::Fd err = child->take_stderr();
    if (!in) return std::unexpected(Error{"ffmpeg stdin was not piped"});
    if (!err) return std::unexpected(Error{"ffmpeg stderr was not piped"});
    auto exit_fd = child->exit_fd();
    if (!exit_fd) return std::unexpected(Error{fmt::format("watching {}: {}", base::file::shown(program), exit_fd.error())});
    auto work = base::thread::Waker::create();
    if (!work) return std::unexpected(Error{fmt::format("cannot start the encoder's writer: {}", work.error())});

    // The 64 KiB default halves the encode rate at 1080p.
    if (::fcntl(in.get(), F_SETPIPE_SZ, 1 << 20) < 0)
        logger().warn("export: the frame pipe stays at its default size: {}", std::strerror(errno));

    auto tail = std::make_shared<Tail>();
    auto fd = std::make_shared<process::Fd>(std::move(err));
    auto reader = base::thread::Thread::start("ffmpeg stderr", [tail, fd](const base::thread::Stop& stop) {
        read_lines(fd->get(), stop.fd(), *tail);
        fd->reset();
    });
    if (!reader) return std::unexpected(Error{fmt::format("cannot start the encoder's error reader: {}", reader.error())});
    auto input = std::make_unique<Input>(std::move(in), std::move(*exit_fd), child->pid(), tail, options,
                                         std::move(*work));
    auto writer = base::thread::Thread::start("ffmpeg frames",
                                              [raw = input.get()](const base::thread::Stop& stop) { raw->run(stop); });
    if (!writer) return std::unexpected(Error{fmt::format("cannot start the encoder's writer: {}", writer.error())});
    auto encoder =
        std::unique_ptr<Ffmpeg>(new Ffmpeg(std::move(tail), std::move(*reader), std::move(*child), std::move(input), video));
    encoder->writer_ = std::move(*writer);
    encoder->through_fd3_ = options.output_folder >= 0;
    return encoder;
}

Ffmpeg::Ffmpeg(std::shared_ptr<Tail> tail, base::thread::Thread reader, process::Child child,
               std::unique_ptr<Input> input, Video video)
    : tail_(std::move(tail)),
      reader_(std::move(reader)),
      child_(std::move(child)),
      input_(std::move(input)),
      video_(video) {}

Ffmpeg::~Ffmpeg() { stop(); }

void Ffmpeg::stop() {
    // Killed before its input closes: an encoder that saw a clean end of input
    // would start finishing (and writing) the file it was told to drop.
    const auto killed = child_.kill();
    if (killed.status) status_ = killed.status;
    if (killed.stuck) logger().warn("export: the encoder is stuck in the kernel; it ends when its storage answers");
    writer_.stop();
    input_->fd.reset();
    reader_.stop();
    input_ended_ = true;
    // A task the writer left unfinished is over too.
    std::lock_guard lock(input_->mutex);
    if (input_->task != Input::Task::None && !input_->error) input_->error = "encoder already finished";
    input_->task = Input::Task::None;
}

std::uint64_t Ffmpeg::frames() const {
    std::lock_guard lock(input_->mutex);
    return input_->written;
}

std::expected<void, std::string> Ffmpeg::settle() {
    std::unique_lock lock(input_->mutex);
    input_->idle.wait(lock, [&] { return input_->task == Input::Task::None; });
    if (!input_->error) return {};
    std::string error = *input_->error;
    lock.unlock();
    stop();
    return std::unexpected(std::move(error));
}

std::expected<bool, Error> Ffmpeg::busy() {
    {
        std::lock_guard lock(input_->mutex);
        if (!input_->error) return input_->task != Input::Task::None;
    }
    if (auto settled = settle(); !settled) return std::unexpected(Error{settled.error() + quoted(*tail_, through_fd3_)});
    return false;
}

std::expected<void, Error> Ffmpeg::write_frame(std::vector<std::uint8_t>& frame) {
    const std::uint64_t need = video_.frame_bytes();
    if (frame.size() != need)
        return std::unexpected(Error{fmt::format("frame is {} bytes, {}x{} BGRA needs {}", frame.size(),
                                                 video_.width, video_.height, need)});
    if (input_ended_) return std::unexpected(Error{"encoder already finished"});
    if (auto settled = settle(); !settled)  // the frame before has gone
        return std::unexpected(Error{settled.error() + quoted(*tail_, through_fd3_)});
    {
        std::lock_guard lock(input_->mutex);
        std::swap(input_->buffer, frame);
        input_->task = Input::Task::Frame;
    }
    input_->work.wake();
    return {};
}

void Ffmpeg::end_input() {
    if (input_ended_) return;
    input_ended_ = true;
    if (!settle()) return;  // `busy` and `finish` report the error
    {
        std::lock_guard lock(input_->mutex);
        input_->task = Input::Task::End;
    }
    input_->work.wake();
}

void Ffmpeg::limit_idle(std::chrono::milliseconds limit) {
    input_->idle_ms.store(std::max<std::int64_t>(limit.count(), 1));
    input_->work.wake();
}

Finished Ffmpeg::finish() {
    end_input();
    Finished done;
    std::string trouble;
    if (auto settled = settle(); !settled) {
        trouble = settled.error();  // the program is killed and reaped
    } else if (const auto status = child_.wait_after_end(); !status) {  // the writer saw it end
        trouble = failed("waiting for ffmpeg", status.error());
        stop();
    } else {
        status_ = *status;
        // The program is reaped, and nothing of its group runs any more (the
        // writer waited for the rest of it, or killed it): its last lines follow
        // unless a process that left the group still holds the pipe, in which
        // case the reader is stopped.
        for (RunClock clock; clock.now() < kReaderGrace;)
            if (tail_->wait_closed(kReaderStep)) break;
        reader_.stop();
    }
    done.frames = frames();
    done.said = quoted(*tail_, through_fd3_);
    done.ended_well = trouble.empty() && status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
    if (!trouble.empty()) done.how = std::move(trouble);
    else if (done.ended_well) done.how = "ffmpeg ended with exit status 0";
    else done.how = "ffmpeg failed: " + (status_ ? process::describe_status(*status_) : std::string("no status"));
    return done;
}

}  // namespace export_::ffmpeg
