#include "desktop/signals.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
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

}  // namespace

struct SignalWatch::State {
    base::file::Fd sfd;
    std::atomic<Phase> phase{Phase::Starting};
    std::atomic<bool> requested{false};
    std::function<void()> wake;
    std::shared_ptr<leftovers::Scratch> scratch;
    base::thread::Thread thread;  // last: stopped and joined before the rest goes

    void run(const base::thread::Stop& stop) {
        using Clock = std::chrono::steady_clock;
        // A first signal during the start: its number, and when the start's grace ends.
        int pending = 0;
        Clock::time_point grace_ends{};
        for (;;) {
            int timeout = -1;
            if (pending != 0) {
                if (phase.load() != Phase::Starting) {
                    pending = 0;  // the loop runs and sees `requested`
                } else {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(grace_ends - Clock::now());
                    if (left.count() <= 0) end_at_once("signal during the start", pending);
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
            if (ready == 0) continue;  // the grace is looked at above
            signalfd_siginfo info{};
            if (::read(sfd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            const int signo = static_cast<int>(info.ssi_signo);
            // One reading of each, made before anything is done with the signal.
            const Phase now = phase.load();
            const bool asked_before = requested.exchange(true);
            const Act act = SignalWatch::act(signo, now, asked_before);
            switch (act.kind) {
                case Act::EndAtOnce:
                    end_at_once(act.why, signo);  // never returns
                case Act::CloseOnceUp:
                    // Nothing to close yet, and the log may not be set up.
                    say(fmt::format("signal: {} received during the start: the window closes once it is up, or the "
                                    "program ends in {} s\n",
                                    ::strsignal(signo), kStartGrace.count() / 1000));
                    pending = signo;
                    grace_ends = Clock::now() + kStartGrace;
                    break;
                case Act::Close:
                    log::desktop()->info("signal: {} received, closing the window (a second one ends at once)",
                                         ::strsignal(signo));
                    if (wake) wake();
                    break;
            }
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

SignalWatch::Act SignalWatch::act(int signo, Phase phase, bool asked_before) {
    if (signo == SIGQUIT) return {Act::EndAtOnce, "quit signal"};
    if (asked_before) return {Act::EndAtOnce, "second signal"};  // the user insists
    switch (phase) {
        case Phase::Starting: return {Act::CloseOnceUp};
        case Phase::Running: return {Act::Close};
        case Phase::Exiting: break;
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
                                                           std::shared_ptr<leftovers::Scratch> scratch) {
    auto state = std::make_unique<State>();
    state->scratch = std::move(scratch);
    const sigset_t set = watched_signals();
    state->sfd.reset(::signalfd(-1, &set, SFD_CLOEXEC));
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

void SignalWatch::exit_begun() {
    if (state_) state_->phase.store(Phase::Exiting);
}

bool SignalWatch::requested() const { return state_ && state_->requested.load(); }

}  // namespace desktop
