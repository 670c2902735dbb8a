#include "desktop/signals.hpp"

#include <atomic>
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

enum class Phase { Starting, Running, Exiting };

}  // namespace

struct SignalWatch::State {
    base::file::Fd sfd;
    std::atomic<Phase> phase{Phase::Starting};
    std::atomic<bool> requested{false};
    std::function<void()> wake;
    std::shared_ptr<leftovers::Scratch> scratch;
    base::thread::Thread thread;  // last: stopped and joined before the rest goes

    void run(const base::thread::Stop& stop) {
        for (;;) {
            pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stop.requested()) return;
            signalfd_siginfo info{};
            if (::read(sfd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            const int signo = static_cast<int>(info.ssi_signo);
            if (const char* why = ends_at_once(signo)) {
                // Without the rest of the exit, but leaving no encoder running
                // and no scratch file behind. Straight to standard error: in the
                // starting phase the log may not be set up yet.
                const std::string line = fmt::format("{}: ending at once\n", why);
                [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
                leftovers::end_now(128 + signo, *scratch);
            }
            log::desktop()->info("signal: {} received, closing the window (a second one ends at once)",
                                 ::strsignal(signo));
            requested.store(true);
            if (wake) wake();
        }
    }

    // Why `signo` ends the process at once in the current phase; null when it
    // only asks the window to close.
    const char* ends_at_once(int signo) const {
        if (signo == SIGQUIT) return "quit signal";
        if (requested.load()) return "second signal";  // the user insists
        switch (phase.load()) {
            case Phase::Starting: return "signal during the start";
            case Phase::Exiting: return "signal during the exit";
            case Phase::Running: return nullptr;
        }
        return nullptr;
    }
};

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
