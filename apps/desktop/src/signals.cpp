#include "desktop/signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "desktop/log.hpp"

namespace desktop {

struct SignalWatch::State {
    int sfd = -1;
    int stop = -1;
    std::atomic<bool> requested{false};
    std::function<void()> wake;
    std::thread thread;

    ~State() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop, &one, sizeof one);
            thread.join();
        }
        if (sfd >= 0) ::close(sfd);
        if (stop >= 0) ::close(stop);
    }

    void run() {
        int count = 0;
        for (;;) {
            pollfd fds[2] = {{sfd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            signalfd_siginfo info{};
            if (::read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            const int signo = static_cast<int>(info.ssi_signo);
            if (++count >= 2) {
                // The user insists: end now, without the exit path.
                static constexpr char msg[] = "second signal: ending at once\n";
                [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
                ::_exit(128 + signo);
            }
            log::desktop()->info("signal: {} received, closing the window (a second one ends at once)",
                                 ::strsignal(signo));
            requested.store(true);
            if (wake) wake();
        }
    }
};

void SignalWatch::block_in_process() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

std::expected<SignalWatch, std::string> SignalWatch::start(std::function<void()> wake) {
    auto state = std::make_unique<State>();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    state->sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (state->sfd < 0) return std::unexpected(std::string("signalfd: ") + std::strerror(errno));
    state->stop = ::eventfd(0, EFD_CLOEXEC);
    if (state->stop < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
    state->wake = std::move(wake);
    try {
        State* raw = state.get();
        state->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("signal watcher: ") + e.what());
    }
    return SignalWatch(std::move(state));
}

SignalWatch::SignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignalWatch::SignalWatch(SignalWatch&&) noexcept = default;
SignalWatch& SignalWatch::operator=(SignalWatch&&) noexcept = default;
SignalWatch::~SignalWatch() = default;

bool SignalWatch::requested() const { return state_ && state_->requested.load(); }

}  // namespace desktop
