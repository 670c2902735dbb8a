#include "desktop/signals.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/thread.hpp"
#include "desktop/leftovers.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

// The signals the watcher reads.
sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

using Phase = SignalWatch::Phase;
using Act = SignalWatch::Act;

// How long a start may take, after a first signal, to reach the loop, which
// then closes the window the normal way; a start still under way then (hung on
// an X server that never answers) is ended at once.
constexpr std::chrono::milliseconds kStartGrace{2000};

void say(const std::string& line) { [[maybe_unused]] auto n = ::write(2, line.data(), line.size()); }

// A grace as its lines show it: "0.5".
std::string seconds(std::chrono::steady_clock::duration grace) {
    return fmt::format("{}", std::chrono::duration<double>(grace).count());
}

}  // namespace

struct SignalWatch::State {
    base::file::Fd sfd;
    std::atomic<Phase> phase{Phase::Starting};
    std::atomic<int> status{0};  // the run's, stored before the phase turns Ended
    std::atomic<bool> requested{false};
    std::atomic<std::uint64_t> taken{0};
    std::chrono::steady_clock::duration grace{};
    std::function<void()> wake;
    std::shared_ptr<leftovers::Scratch> scratch;
    base::thread::Thread thread;  // last: stopped and joined before the rest goes

    void run(const base::thread::Stop& stop) {
        using Clock = std::chrono::steady_clock;
        // The request in force: its signal (0: none yet), and when its grace
        // began: once it had been acted on and what was pending with it had
        // been read.
        int asked = 0;
        bool grace_begun = false;
        Clock::time_point grace_from{};
        const auto take_request = [&](int signo) {
            asked = signo;
            grace_begun = false;  // once nothing more is pending
        };
        // A first signal during the start, kept for the loop: its number (0:
        // none), and when the start's grace ends.
        int start_pending = 0;
        Clock::time_point start_ends{};
        for (;;) {
            // All that is pending, in one read: each standard signal is pending once at most.
            signalfd_siginfo infos[4];
            const ssize_t got = ::read(sfd.get(), infos, sizeof infos);
            if (got > 0) {
                const Clock::time_point read_at = Clock::now();
                for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof *infos; ++i) {
                    const int signo = static_cast<int>(infos[i].ssi_signo);
                    std::optional<Request> request;
                    if (asked != 0) {
                        const auto since = grace_begun ? read_at - grace_from : Clock::duration::zero();
                        request = Request{std::max(since, Clock::duration::zero())};
                    }
                    // One reading of the phase, made before anything is done with the signal.
                    const Phase now = phase.load();
                    const Act act = SignalWatch::act(signo, now, request, grace);
                    switch (act.kind) {
                        case Act::EndAtOnce:
                            end_at_once(act.why, signo);  // never returns
                        case Act::EndWithStatus: {
                            // The exit has stopped every child and deleted every
                            // scratch file by now: nothing is left to end but the
                            // process (a file manager the user asked for runs on).
                            const int run = status.load();
                            log::desktop()->info("signal: {} received as the program ends: it ends now with the "
                                                 "run's status {}",
                                                 ::strsignal(signo), run);
                            ::_exit(run);
                        }
                        case Act::CloseOnceUp:
                            requested.store(true);
                            // Nothing to close yet, and the log may not be set up.
                            say(fmt::format("signal: {} received during the start: the window closes once it is "
                                            "up, or the program ends in {} s\n",
                                            ::strsignal(signo), kStartGrace.count() / 1000));
                            take_request(signo);
                            start_pending = signo;
                            start_ends = Clock::now() + kStartGrace;
                            break;
                        case Act::Close:
                            requested.store(true);
                            log::desktop()->info(
                                "signal: {} received, closing the window (another one from {} s on ends the program "
                                "at once)",
                                ::strsignal(signo), seconds(grace));
                            if (wake) wake();
                            take_request(signo);
                            break;
                        case Act::AskedAlready:
                            // No window to close (closed by the user, or its X server gone):
                            // the program ends once the video is finished.
                            log::desktop()->info(
                                "signal: {} received while the export's video is finished: the program ends once it "
                                "is (another one from {} s on ends the program at once)",
                                ::strsignal(signo), seconds(grace));
                            take_request(signo);
                            break;
                        case Act::SameRequest: {
                            const std::string line = fmt::format(
                                "signal: {} received along with {}: taken as the same request (another one from {} s "
                                "after {} on ends the program at once)",
                                ::strsignal(signo), ::strsignal(asked), seconds(grace), ::strsignal(asked));
                            if (now == Phase::Starting) say(line + "\n");
                            else log::desktop()->info("{}", line);
                            break;
                        }
                    }
                    taken.fetch_add(1);
                }
                continue;  // read again before waiting: what is pending by now came with these
            }
            if (got < 0 && errno == EINTR) continue;
            // Nothing is pending: a new request's grace begins.
            if (asked != 0 && !grace_begun) {
                grace_from = Clock::now();
                grace_begun = true;
            }
            int timeout = -1;
            if (start_pending != 0) {
                if (phase.load() != Phase::Starting) {
                    start_pending = 0;  // the loop runs and sees `requested`
                } else {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(start_ends - Clock::now());
                    if (left.count() <= 0) end_at_once("signal during the start", start_pending);
                    timeout = static_cast<int>(left.count());
                }
            }
            pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stop.requested()) return;
            // Ready or not, the loop's top reads what is pending and looks at the start's grace.
        }
    }

    // Without the rest of the exit, but leaving no encoder running and no
    // scratch file behind. Straight to standard error: during the start the
    // log may not be set up yet.
    [[noreturn]] void end_at_once(const char* why, int signo) {
        say(fmt::format("{}: ending at once\n", why));
        leftovers::end_now(128 + signo, *scratch);
    }
};

SignalWatch::Act SignalWatch::act(int signo, Phase phase, std::optional<Request> request,
                                  std::chrono::steady_clock::duration grace) {
    // The status is decided: whatever the signal, it ends with that.
    if (phase == Phase::Ended) return {Act::EndWithStatus};
    if (signo == SIGQUIT) return {Act::EndAtOnce, "quit signal"};
    if (request && request->since < grace) return {Act::SameRequest};  // one event, sending more than one signal
    // A logout after the window was closed (or its X server lost): ending now
    // would lose the video being finished.
    if (phase == Phase::FinishingExport && !request) return {Act::AskedAlready};
    if (request) return {Act::EndAtOnce, "second signal"};  // the user insists
    switch (phase) {
        case Phase::Starting: return {Act::CloseOnceUp};
        case Phase::Running: return {Act::Close};
        case Phase::Exiting:
        case Phase::FinishingExport:
        case Phase::Ended: break;
    }
    return {Act::EndAtOnce, "signal during the exit"};
}

void SignalWatch::unblock() {
    const sigset_t set = watched_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalWatch::block_in_process() {
    const sigset_t set = watched_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

std::expected<SignalWatch, std::string> SignalWatch::start(std::function<void()> wake,
                                                           std::shared_ptr<leftovers::Scratch> scratch,
                                                           std::chrono::steady_clock::duration grace) {
    auto state = std::make_unique<State>();
    state->scratch = std::move(scratch);
    state->grace = grace;
    const sigset_t set = watched_signals();
    state->sfd.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!state->sfd) return std::unexpected(std::string("signalfd: ") + std::strerror(errno));
    state->wake = std::move(wake);
    State* raw = state.get();
    auto thread = base::thread::Thread::start("signal-watch", [raw](const base::thread::Stop& stop) { raw->run(stop); });
    if (!thread) return std::unexpected("signal watcher: " + thread.error());
    state->thread = std::move(*thread);
    return SignalWatch(std::move(state));
}

SignalWatch::SignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignalWatch::SignalWatch(SignalWatch&&) noexcept = default;
SignalWatch& SignalWatch::operator=(SignalWatch&&) noexcept = default;
SignalWatch::~SignalWatch() = default;

void SignalWatch::running() {
    if (state_) state_->phase.store(Phase::Running);
}

void SignalWatch::exit_begun(bool finishing_export) {
    if (state_) state_->phase.store(finishing_export ? Phase::FinishingExport : Phase::Exiting);
}

void SignalWatch::export_finishing(bool finishing) {
    if (state_) state_->phase.store(finishing ? Phase::FinishingExport : Phase::Exiting);
}

void SignalWatch::ended(int status) {
    if (!state_) return;
    state_->status.store(status);
    state_->phase.store(Phase::Ended);
}

bool SignalWatch::requested() const { return state_ && state_->requested.load(); }

std::uint64_t SignalWatch::taken() const { return state_ ? state_->taken.load() : 0; }

}  // namespace desktop
