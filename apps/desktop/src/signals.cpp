#include "desktop/signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/thread.hpp"
#include "desktop/leftovers.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

// The signals that ask the program to close.
sigset_t closing_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

struct SignalWatch::State {
    base::file::Fd sfd;
    std::atomic<bool> requested{false};
    std::atomic<bool> exiting{false};
    std::function<void()> wake;
    std::shared_ptr<leftovers::Scratch> scratch;
    base::thread::Thread thread;  // last: stopped and joined before the rest goes

    void run(const base::thread::Stop& stop) {
        int count = 0;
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
            if (++count >= 2 || exiting.load()) {
                // The user insists, or the exit is under way and has no window
                // left to close: end now, without the rest of the exit, but leave
                // no encoder running and no scratch WAV behind.
                static constexpr char second[] = "second signal: ending at once\n";
                static constexpr char during[] = "signal during the exit: ending at once\n";
                [[maybe_unused]] auto n =
                    count >= 2 ? ::write(2, second, sizeof second - 1) : ::write(2, during, sizeof during - 1);
                leftovers::end_now(128 + signo, *scratch);
            }
            log::desktop()->info("signal: {} received, closing the window (a second one ends at once)",
                                 ::strsignal(signo));
            requested.store(true);
            if (wake) wake();
        }
    }
};

void SignalWatch::unblock() {
    const sigset_t set = closing_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalWatch::block_in_process() {
    const sigset_t set = closing_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

std::expected<SignalWatch, std::string> SignalWatch::start(std::function<void()> wake,
                                                           std::shared_ptr<leftovers::Scratch> scratch) {
    auto state = std::make_unique<State>();
    state->scratch = std::move(scratch);
    const sigset_t set = closing_signals();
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

bool SignalWatch::requested() const { return state_ && state_->requested.load(); }

void SignalWatch::exit_begun() {
    if (state_) state_->exiting.store(true);
}

}  // namespace desktop
