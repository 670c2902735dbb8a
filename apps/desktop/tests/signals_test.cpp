#include "desktop/signals.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "filetest/temp_dir.hpp"
#include "desktop/sound.hpp"
#include "process/child.hpp"

namespace {

namespace fs = std::filesystem;

// The system call the watcher thread ("signal-watch") is blocked in, as the
// kernel shows it in /proc/self/task/TID/syscall: its number, then its
// arguments. None while the watcher runs, or when there is no watcher.
std::optional<std::vector<unsigned long long>> watcher_call() {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::string name;
        if (std::ifstream comm(task.path() / "comm"); !std::getline(comm, name) || name != "signal-watch") continue;
        std::ifstream in(task.path() / "syscall");
        std::vector<unsigned long long> call;
        for (std::string word; in >> word;) {
            if (word == "running" || word == "-1") return std::nullopt;  // not in a system call
            call.push_back(std::strtoull(word.c_str(), nullptr, 0));
        }
        if (call.size() >= 4) return call;
    }
    return std::nullopt;
}

// The watcher writes a line to standard error and waits for room in it.
bool watcher_writes_to_stderr() {
    const auto call = watcher_call();
    return call && (*call)[0] == SYS_write && (*call)[1] == 2;
}

// True once the watcher has taken every signal sent and waits for the next
// without a time limit (poll with -1): nothing more comes of those signals.
// Waiting for this instead of for a span lets a test see that a signal did not
// end the process without guessing how long the watcher may take to act.
bool watcher_settled() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (sigismember(&pending, signo)) return false;  // not yet read by the watcher
    const auto call = watcher_call();
    if (!call) return false;
#ifdef SYS_poll
    if ((*call)[0] == SYS_poll) return static_cast<int>((*call)[3]) == -1;
#endif
    return (*call)[0] == SYS_ppoll && (*call)[3] == 0;  // no timespec: no limit
}

// Waits until `done` holds (true), or until the watcher has settled without
// it (false). Only states are looked at, never how long anything took; the
// 60 s guard is met only by a test that hangs.
bool wait_for(const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
        if (done()) return true;
        if (watcher_settled()) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Standard error swapped for a full pipe, in a death test's process: a line
// written to it waits for room until `release`, which passes what was written
// on to the real standard error and puts that back. It holds the watcher right
// after it took a signal during the start, before that signal's grace begins,
// so that what the test does next comes first however slow the machine.
class HeldStderr {
public:
    HeldStderr() {
        int fds[2];
        saved_ = ::dup(2);
        if (saved_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) ::_exit(3);
        read_ = fds[0];
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        for (char byte = 'x'; ::write(fds[1], &byte, 1) == 1;) ++filled_;
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
    }
    HeldStderr(const HeldStderr&) = delete;
    HeldStderr& operator=(const HeldStderr&) = delete;

    // Puts standard error back, then lets the held line through and passes it
    // on (the filler dropped); the watcher's later lines go straight there.
    void release() {
        ::dup2(saved_, 2);
        std::string said;
        char buf[4096];
        while (said.size() < filled_ || said.find('\n', filled_) == std::string::npos) {
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n <= 0) ::_exit(3);
            said.append(buf, static_cast<std::size_t>(n));
        }
        const std::string line = said.substr(filled_);
        if (::write(2, line.data(), line.size()) < 0) ::_exit(3);
    }

private:
    int saved_ = -1, read_ = -1;
    std::size_t filled_ = 0;
};

enum class Phase { Starting, Running, Exiting };

struct Case {
    const char* what;
    Phase phase;
    // Sent in turn: each but the last must ask the window to close, the last
    // must end the process (at once; a first one during the start once the
    // start has had its grace).
    std::vector<int> signals;
    int status;
    const char* line;
};

std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

}  // namespace

// Every way a signal ends the run at once, by phase: the status is 128 + the
// signal, and no child, no scratch WAV and no registered scratch file is left
// behind. Each process below is forked where it stands, so both sides share
// the folder; this process has no other thread at that point.
TEST(SignalWatchDeathTest, EndsAtOnceWhereItMustLeavingNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // What an ended process leaves running comes to this one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const Case cases[] = {
        // No window to close yet, and the start may hang on the X server: it
        // has 2 s to reach the loop (the process below never does).
        {"starting: SIGTERM", Phase::Starting, {SIGTERM}, 128 + SIGTERM, "signal during the start: ending at once"},
        {"starting: SIGHUP", Phase::Starting, {SIGHUP}, 128 + SIGHUP, "signal during the start: ending at once"},
        {"starting: SIGTERM asks, SIGINT insists", Phase::Starting, {SIGTERM, SIGINT}, 128 + SIGINT,
         "second signal: ending at once"},
        {"running: SIGTERM asks, SIGINT insists", Phase::Running, {SIGTERM, SIGINT}, 128 + SIGINT,
         "second signal: ending at once"},
        {"running: SIGHUP asks as SIGTERM does", Phase::Running, {SIGHUP, SIGHUP}, 128 + SIGHUP,
         "second signal: ending at once"},
        {"running: SIGQUIT", Phase::Running, {SIGQUIT}, 128 + SIGQUIT, "quit signal: ending at once"},
        {"starting: SIGQUIT", Phase::Starting, {SIGQUIT}, 128 + SIGQUIT, "quit signal: ending at once"},
        {"exiting: SIGINT", Phase::Exiting, {SIGINT}, 128 + SIGINT, "signal during the exit: ending at once"},
        {"exiting: SIGHUP", Phase::Exiting, {SIGHUP}, 128 + SIGHUP, "signal during the exit: ending at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        filetest::TempDir tmp{"nivra-signals"};
        const fs::path dir = tmp.path();
        ::setenv("TMPDIR", dir.c_str(), 1);  // the scratch WAVs' folder, in the process below
        EXPECT_EXIT(
            {
                desktop::SignalWatch::block_in_process();
                auto scratch = std::make_shared<desktop::leftovers::Scratch>();
                auto watch = desktop::SignalWatch::start(
                    [&] { std::ofstream(dir / "woken", std::ios::app) << "woken\n"; }, scratch);
                if (!watch) ::_exit(3);
                if (c.phase != Phase::Starting) watch->running();
                if (c.phase == Phase::Exiting) watch->exit_begun();
                std::ofstream(dir / "video.mp4.part") << "partial";
                scratch->add(dir / "video.mp4.part");
                std::ofstream(dir / "kept.mp4") << "dropped from the scratch list";
                scratch->add(dir / "kept.mp4");
                scratch->drop(dir / "kept.mp4");
                // The child inherits none of this process's descriptors, the
                // death test's pipe among them: a child the end leaves running
                // would hold that pipe open and keep the verdict waiting for it.
                ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
                auto child = process::Child::spawn({"sleep", "60"});
                if (!child) ::_exit(4);
                std::ofstream(dir / "child") << child->pid();
                auto wav = desktop::sound::reserve_wav(scratch);
                if (!wav) ::_exit(7);
                // A signal that asks during the start is held in the watcher's
                // line about it until the next one is sent, so the start's grace
                // cannot run out between them on a busy machine.
                std::unique_ptr<HeldStderr> held;
                for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) {
                    auto next = c.phase == Phase::Starting ? std::make_unique<HeldStderr>() : nullptr;
                    ::kill(::getpid(), c.signals[i]);
                    if (held) held->release();
                    held = std::move(next);
                    if (!wait_for(held ? std::function<bool()>(watcher_writes_to_stderr)
                                       : [&] { return watch->requested(); }))
                        ::_exit(5);
                }
                ::kill(::getpid(), c.signals.back());
                if (held) held->release();
                // Not reached: the last signal ends the process, at once or at
                // the grace's end, before the watcher waits again without limit.
                wait_for([] { return false; });
                ::_exit(6);
            },
            ::testing::ExitedWithCode(c.status), c.line);
        ::unsetenv("TMPDIR");
        // Woken once for each signal that asked to close, and never before the
        // loop runs, when there is nothing to wake.
        EXPECT_EQ(lines_in(dir / "woken"), c.phase == Phase::Running ? c.signals.size() - 1 : 0u);
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().native().rfind("nivra-export-", 0), 0u) << e.path();
        EXPECT_FALSE(fs::exists(dir / "video.mp4.part"));
        EXPECT_TRUE(fs::exists(dir / "kept.mp4"));

        // Killed: reaped by the process, or, when a busy machine did not let it
        // die within the process's own short wait for it, dying of SIGKILL here,
        // where it came as the process ended. A SIGTERM from here tells that
        // apart from a child left running, since a dying process takes no other
        // signal: the child's end names the signal that ended it.
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            pid_t pid = 0;
            std::ifstream(dir / "child") >> pid;
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGTERM);
            siginfo_t end{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED), 0);
            EXPECT_TRUE(end.si_code == CLD_KILLED && end.si_status == SIGKILL) << "the child outlived the program";
        } else {
            EXPECT_EQ(errno, ECHILD);
        }
    }
}

// Each watched signal is held back until main lets it through, and then ends
// the process the default way. The line written while it is pending tells a
// watched signal from one that was never held: that one kills at once too.
TEST(SignalWatchDeathTest, AfterTheWatcherASignalTakesItsDefaultCourse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        EXPECT_EXIT(
            {
                desktop::SignalWatch::block_in_process();
                {
                    auto watch = desktop::SignalWatch::start({}, std::make_shared<desktop::leftovers::Scratch>());
                }  // joined
                ::kill(::getpid(), signo);
                sigset_t pending;
                sigemptyset(&pending);
                if (::sigpending(&pending) != 0 || !sigismember(&pending, signo)) ::_exit(5);
                const std::string held = "held while blocked\n";
                if (::write(2, held.data(), held.size()) != static_cast<ssize_t>(held.size())) ::_exit(6);
                desktop::SignalWatch::unblock();
                ::_exit(4);  // not reached: delivered as the mask opens
            },
            ::testing::KilledBySignal(signo), "held while blocked");
    }
}

// A first signal during a start that then reaches the loop within its grace
// is kept for the loop, which closes the window the normal way. The order is
// made, not hoped for: the watcher is held in its line about the signal
// (before its grace begins) until the start has reached the loop; then it must
// settle with the request kept, where without that rule it would end the
// process when the grace ran out.
TEST(SignalWatchDeathTest, ASignalDuringAStartThatGoesOnIsKeptForTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            desktop::SignalWatch::block_in_process();
            auto watch = desktop::SignalWatch::start({}, std::make_shared<desktop::leftovers::Scratch>());
            if (!watch) ::_exit(3);
            HeldStderr held;
            ::kill(::getpid(), SIGTERM);
            if (!wait_for(watcher_writes_to_stderr)) ::_exit(4);
            watch->running();
            held.release();
            wait_for([] { return false; });  // settled, or ended by a revert
            ::_exit(watch->requested() ? 7 : 5);
        },
        ::testing::ExitedWithCode(7), "received during the start: the window closes once it is up");
}

TEST(SignalWatch, StopsItsThreadWithoutASignal) {
    desktop::SignalWatch::block_in_process();
    auto watch = desktop::SignalWatch::start({}, std::make_shared<desktop::leftovers::Scratch>());
    ASSERT_TRUE(watch.has_value());
    watch->running();
    EXPECT_FALSE(watch->requested());
    // Leaving scope joins the watcher; a hang here would time the test out.
}

namespace desktop {
// Shown by its kind and line in a failure.
void PrintTo(const SignalWatch::Act& a, std::ostream* os) {
    *os << (a.kind == SignalWatch::Act::Close ? "close" : a.kind == SignalWatch::Act::CloseOnceUp ? "close once up"
                                                                                               : "end at once")
        << (a.why ? std::string(" (") + a.why + ")" : std::string());
}
}  // namespace desktop

// What one signal does, by the phase it was read in and whether one came
// before: SIGQUIT and a second signal end at once in every phase; a first one
// asks for the close, kept for the loop during the start; once the exit is
// under way it ends at once. A signal read as main leaves the loop is acted on
// as that one reading says (the watcher reads the phase once per signal).
TEST(SignalWatch, OneReadingOfThePhaseDecidesWhatASignalDoes) {
    using W = desktop::SignalWatch;
    using P = W::Phase;
    using A = W::Act;
    const A close{A::Close}, close_once_up{A::CloseOnceUp}, quit{A::EndAtOnce, "quit signal"},
        second{A::EndAtOnce, "second signal"}, during_exit{A::EndAtOnce, "signal during the exit"};
    const struct {
        P phase;
        bool asked_before;
        A first_three;  // SIGINT, SIGTERM and SIGHUP alike
    } cases[] = {
        {P::Starting, false, close_once_up}, {P::Running, false, close}, {P::Exiting, false, during_exit},
        {P::Starting, true, second},         {P::Running, true, second}, {P::Exiting, true, second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(c.phase) << ", asked before "
                                        << c.asked_before);
        for (const int signo : {SIGINT, SIGTERM, SIGHUP})
            EXPECT_EQ(W::act(signo, c.phase, c.asked_before), c.first_three) << signo;
        EXPECT_EQ(W::act(SIGQUIT, c.phase, c.asked_before), quit);
    }
}
