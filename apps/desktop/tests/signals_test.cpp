#include "desktop/signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
#include "desktop/log.hpp"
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

// Waits until the watcher has taken every signal sent and waits for the next
// without a time limit: for a first request, its grace has begun by then.
bool wait_until_settled() {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
        if (watcher_settled()) return true;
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

using Phase = desktop::SignalWatch::Phase;

// The status of the run in the tests where it has ended: neither 0 nor 128
// + a signal, so that only the run's own status can give it.
constexpr int kRunStatus = 7;

// Moves the watcher on to `phase` as main does.
void move_to(desktop::SignalWatch& watch, Phase phase) {
    switch (phase) {
        case Phase::Starting: break;
        case Phase::Running: watch.running(); break;
        case Phase::Exiting: watch.exit_begun(); break;
        case Phase::FinishingExport:
            watch.exit_begun();
            watch.export_finishing(true);
            break;
        case Phase::Ended: watch.ended(kRunStatus); break;
    }
}

// When a signal after the first one is sent.
enum class When {
    // While the watcher still acts on the first (held in its line during the
    // start and during an export's finish, in `wake` once the loop runs): a
    // logout's SIGHUP behind its SIGTERM.
    WithIt,
    // As soon as the watcher waits again, its grace begun: a logout's SIGHUP
    // sent late by a busy machine. The case lengthens the grace to an hour, so
    // that however slow the machine the signal comes within it.
    WithinTheGrace,
    // Once the watcher waits again, the grace later: a person who insists.
    AfterTheGrace,
};

struct Then {
    int signo;
    When when;
    // Where main moves the phase to just before it is sent: the exit, begun by
    // the logout's SIGTERM as its SIGHUP comes; an export's finish in the exit.
    std::optional<Phase> phase = std::nullopt;
};

struct Case {
    const char* what;
    Phase phase;
    int first;
    // Sent in turn after the first: the last must end the process (at once; a
    // first one during the start once the start has had its grace).
    std::vector<Then> then;
    int status;
    const char* line;  // on standard error, lines apart matched by ".*"
    std::chrono::steady_clock::duration grace = desktop::SignalWatch::kGrace;
};

std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

}  // namespace

// Every way a signal ends the run at once, by phase, and the signals that come
// with a first request and are taken as part of it: the status is 128 + the
// signal that ended the run, and no child, no scratch WAV and no registered
// scratch file is left behind. Each process below is forked where it stands,
// so both sides share the folder; this process has no other thread at that
// point.
TEST(SignalWatchDeathTest, EndsAtOnceWhereItMustLeavingNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // What an ended process leaves running comes to this one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const Case cases[] = {
        // No window to close yet, and the start may hang on the X server: it
        // has 2 s to reach the loop (the process below never does).
        {"starting: SIGTERM", Phase::Starting, SIGTERM, {}, 128 + SIGTERM, "signal during the start: ending at once"},
        {"starting: SIGHUP", Phase::Starting, SIGHUP, {}, 128 + SIGHUP, "signal during the start: ending at once"},
        {"starting: a logout's SIGTERM and SIGHUP are one request, which the start's grace ends", Phase::Starting,
         SIGTERM, {{SIGHUP, When::WithIt}}, 128 + SIGTERM,
         "Hangup received along with Terminated: taken as the same request.*signal during the start: ending at "
         "once"},
        {"running: SIGTERM asks, SIGINT after the grace insists", Phase::Running, SIGTERM,
         {{SIGINT, When::AfterTheGrace}}, 128 + SIGINT, "second signal: ending at once"},
        {"running: SIGHUP asks as SIGTERM does", Phase::Running, SIGHUP, {{SIGHUP, When::AfterTheGrace}},
         128 + SIGHUP, "second signal: ending at once"},
        {"running: a logout's SIGTERM and SIGHUP are one request, a later SIGINT insists", Phase::Running, SIGTERM,
         {{SIGHUP, When::WithIt}, {SIGINT, When::AfterTheGrace}}, 128 + SIGINT,
         "Hangup received along with Terminated: taken as the same request.*second signal: ending at once"},
        {"running: a SIGHUP sent once the watcher waits again, within the grace, is part of the request",
         Phase::Running, SIGTERM, {{SIGHUP, When::WithinTheGrace}, {SIGQUIT, When::WithinTheGrace}}, 128 + SIGQUIT,
         "Hangup received along with Terminated: taken as the same request.*quit signal: ending at once",
         std::chrono::hours(1)},
        {"exiting: a logout's SIGHUP read once its SIGTERM began the exit is part of it, a later SIGINT insists",
         Phase::Running, SIGTERM, {{SIGHUP, When::WithIt, Phase::Exiting}, {SIGINT, When::AfterTheGrace}},
         128 + SIGINT,
         "Hangup received along with Terminated: taken as the same request.*second signal: ending at once"},
        {"finishing an export: a first signal is the close's request, one with it is part of it, a later one insists",
         Phase::FinishingExport, SIGTERM, {{SIGHUP, When::WithIt}, {SIGINT, When::AfterTheGrace}}, 128 + SIGINT,
         // The held line is passed on as the watcher writes the next: in either order.
         "(Terminated received while the export's video is finished: the program ends once it is.*Hangup received "
         "along with Terminated: taken as the same request|Hangup received along with Terminated: taken as the same "
         "request.*Terminated received while the export's video is finished: the program ends once it is).*second "
         "signal: ending at once"},
        {"finishing an export: after a close a signal asked for, a later one insists", Phase::Running, SIGTERM,
         {{SIGHUP, When::AfterTheGrace, Phase::FinishingExport}}, 128 + SIGHUP, "second signal: ending at once"},
        {"running: SIGQUIT", Phase::Running, SIGQUIT, {}, 128 + SIGQUIT, "quit signal: ending at once"},
        {"starting: SIGQUIT", Phase::Starting, SIGQUIT, {}, 128 + SIGQUIT, "quit signal: ending at once"},
        {"running: SIGQUIT ends at once even with a first request", Phase::Running, SIGTERM,
         {{SIGQUIT, When::WithIt}}, 128 + SIGQUIT, "quit signal: ending at once"},
        {"exiting: SIGINT", Phase::Exiting, SIGINT, {}, 128 + SIGINT, "signal during the exit: ending at once"},
        {"exiting: SIGHUP", Phase::Exiting, SIGHUP, {}, 128 + SIGHUP, "signal during the exit: ending at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        filetest::TempDir tmp{"nivra-signals"};
        const fs::path dir = tmp.path();
        ::setenv("TMPDIR", dir.c_str(), 1);  // the scratch WAVs' folder, in the process below
        EXPECT_EXIT(
            {
                desktop::SignalWatch::block_in_process();
                desktop::log::install();  // the watcher's log lines on standard error, as in the program
                // `wake` holds the watcher, once it has asked to close, until the
                // test has sent what comes with the first signal.
                int gate[2];
                if (::pipe2(gate, O_CLOEXEC) != 0) ::_exit(3);
                std::atomic<bool> in_wake{false};
                auto scratch = std::make_shared<desktop::leftovers::Scratch>();
                auto watch = desktop::SignalWatch::start(
                    [&] {
                        std::ofstream(dir / "woken", std::ios::app) << "woken\n";
                        in_wake.store(true);
                        char byte;
                        if (::read(gate[0], &byte, 1) != 1) ::_exit(3);
                    },
                    scratch, c.grace);
                if (!watch) ::_exit(3);
                if (c.phase != Phase::Starting) watch->running();
                move_to(*watch, c.phase);
                std::ofstream(dir / "video.mp4.part") << "partial";
                scratch->add(dir / "video.mp4.part");
                std::ofstream(dir / "kept.mp4") << "dropped from the scratch list";
                scratch->add(dir / "kept.mp4");
                scratch->drop(dir / "kept.mp4");
                // The child inherits none of this process's descriptors, the
                // death test's pipe among them: a child the end leaves running
                // would hold that pipe open and keep the verdict waiting for it.
                ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
                auto child = process::Child::spawn({"sleep", "60"}, {}, {}, scratch->children());
                if (!child) ::_exit(4);
                std::ofstream(dir / "child") << child->pid();
                auto wav = desktop::sound::reserve_wav(scratch);
                if (!wav) ::_exit(7);
                if (c.then.empty()) {
                    ::kill(::getpid(), c.first);
                } else {
                    // The first signal asks, and the watcher is held in acting on
                    // it: in its line during the start (which also keeps the
                    // start's grace from beginning) and during an export's
                    // finish, in `wake` once the loop runs.
                    auto held = c.phase == Phase::Starting || c.phase == Phase::FinishingExport
                                    ? std::make_unique<HeldStderr>()
                                    : nullptr;
                    ::kill(::getpid(), c.first);
                    if (!wait_for(held ? std::function<bool()>(watcher_writes_to_stderr)
                                       : [&] { return in_wake.load(); }))
                        ::_exit(5);
                    // Lets the watcher go on from the first signal, once.
                    bool released = false;
                    const auto release = [&] {
                        if (released) return;
                        released = true;
                        if (held) held->release();
                        if (c.phase == Phase::Running && ::write(gate[1], "g", 1) != 1) ::_exit(3);
                    };
                    for (const Then& t : c.then) {
                        if (t.when == When::WithinTheGrace || t.when == When::AfterTheGrace) {
                            release();
                            // Waiting without a limit, the watcher has begun the
                            // grace: a signal sent the grace later is read after it.
                            if (!wait_until_settled()) ::_exit(5);
                            if (t.when == When::AfterTheGrace)
                                std::this_thread::sleep_for(desktop::SignalWatch::kGrace);
                        }
                        if (t.phase) move_to(*watch, *t.phase);
                        ::kill(::getpid(), t.signo);
                    }
                    release();
                }
                // Not reached: the last signal ends the process, at once or at
                // the grace's end, before the watcher waits again without limit.
                wait_for([] { return false; });
                ::_exit(6);
            },
            ::testing::ExitedWithCode(c.status), c.line);
        ::unsetenv("TMPDIR");
        // Woken once, by the first signal, when it asked to close once the loop
        // ran; never before the loop runs, when there is nothing to wake, and
        // never by a signal that came with the first or ended the run.
        EXPECT_EQ(lines_in(dir / "woken"), c.phase == Phase::Running && !c.then.empty() ? 1u : 0u);
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().native().rfind("nivra-export-", 0), 0u) << e.path();
        EXPECT_FALSE(fs::exists(dir / "video.mp4.part"));
        EXPECT_TRUE(fs::exists(dir / "kept.mp4"));

        // Killed: reaped by the process, or, when a busy machine did not let it
        // die within the process's own short wait for it, dying of SIGKILL here,
        // where it came as the process ended. A SIGTERM from here tells that
        // apart from a child left running, since a dying process takes no other
        // signal: the child's end names the signal that ended it.
        // (Helper processes, which are no child of the program, come here too
        // once they end: only the child is looked for.)
        pid_t pid = 0;
        std::ifstream(dir / "child") >> pid;
        ASSERT_GT(pid, 0);
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            ::kill(pid, SIGTERM);
            siginfo_t end{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED), 0);
            EXPECT_TRUE(end.si_code == CLD_KILLED && end.si_status == SIGKILL) << "the child outlived the program";
        } else {
            EXPECT_EQ(errno, ECHILD);
        }
    }
}

// Once the run has ended, its status decided, every signal ends the process
// at once with that status, whatever came before it (a request in force, a
// logout's second signal within its grace): a signal in the last steps
// never turns a whole video's 0 into its own status. The run's end has left
// nothing to kill or delete by then, and a child it let go (a file manager
// the user asked for) runs on.
TEST(SignalWatchDeathTest, OnceTheRunHasEndedASignalEndsItWithTheRunsStatus) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The let-go child comes here once the process has ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const struct {
        int first;  // a request made before the end (0: none)
        int signo;
    } cases[] = {{0, SIGINT}, {0, SIGTERM}, {0, SIGHUP}, {0, SIGQUIT}, {SIGTERM, SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << ", then " << c.signo);
        filetest::TempDir tmp{"nivra-signals"};
        const fs::path dir = tmp.path();
        EXPECT_EXIT(
            {
                desktop::SignalWatch::block_in_process();
                desktop::log::install();
                // A grace of an hour: a signal after the first comes within it however slow the machine.
                auto watch =
                    desktop::SignalWatch::start({}, std::make_shared<desktop::leftovers::Scratch>(), std::chrono::hours(1));
                if (!watch) ::_exit(3);
                watch->running();
                if (c.first != 0) {
                    ::kill(::getpid(), c.first);
                    if (!wait_until_settled() || !watch->requested()) ::_exit(4);
                }
                ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
                auto child = process::Child::spawn({"sleep", "60"});
                if (!child) ::_exit(5);
                std::ofstream(dir / "child") << child->release();
                watch->ended(kRunStatus);
                ::kill(::getpid(), c.signo);
                wait_for([] { return false; });  // settled: the signal did not end the process
                ::_exit(6);
            },
            ::testing::ExitedWithCode(kRunStatus),
            std::string(::strsignal(c.signo)) + " received as the program ends: it ends now with the run's status 7");
        pid_t pid = 0;
        std::ifstream(dir / "child") >> pid;
        ASSERT_GT(pid, 0);
        // Ended by this SIGTERM, it ran on; a SIGKILL that came as the process
        // ended would name itself instead, a dying process taking no other signal.
        ::kill(pid, SIGTERM);
        siginfo_t end{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED), 0);
        EXPECT_TRUE(end.si_code == CLD_KILLED && end.si_status == SIGTERM) << "the child the run let go was ended with it";
    }
}

// Each watched signal is held back until unblock lets it through (main's way
// when no watcher could start), and then ends the process the default way.
// The line written while it is pending tells a watched signal from one that
// was never held: that one kills at once too.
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
    using A = SignalWatch::Act;
    *os << (a.kind == A::Close         ? "close"
            : a.kind == A::CloseOnceUp ? "close once up"
            : a.kind == A::AskedAlready  ? "asked already"
            : a.kind == A::SameRequest   ? "same request"
            : a.kind == A::EndWithStatus ? "end with the run's status"
                                         : "end at once")
        << (a.why ? std::string(" (") + a.why + ")" : std::string());
}
}  // namespace desktop

// What one signal does, by the phase it was read in and the request in force
// (the phase it was made in, the time since its grace began): a first one asks
// for the close (kept for the loop during the start) and ends the run once the
// exit is under way; one that comes with the request in force (read with it,
// pending once it was acted on: zero, or less than the grace later) is part of
// it in every phase, the exit included; one from the grace on ends at once;
// SIGQUIT ends at once always. While an export's video is finished after
// the window was closed (or its X server lost), a first signal asks for what
// is under way already, so that a logout after a close leaves the video.
// Once the run has ended, every signal ends it with the run's status.
//
// What this table does not pin: that the watcher reads the phase once for a
// signal and acts on act's answer alone. A watcher that read the phase again
// while acting would pass it; no test can stop the watcher between two such
// readings, so that rests on the watcher's loop, where one `phase.load()` per
// signal feeds act and the switch on its answer.
TEST(SignalWatch, WhatASignalDoesByPhaseAndRequestInForce) {
    using W = desktop::SignalWatch;
    using A = W::Act;
    using P = W::Phase;
    using namespace std::chrono_literals;
    const A close{A::Close}, close_once_up{A::CloseOnceUp}, asked{A::AskedAlready}, same{A::SameRequest},
        quit{A::EndAtOnce, "quit signal"}, second{A::EndAtOnce, "second signal"},
        during_exit{A::EndAtOnce, "signal during the exit"}, with_status{A::EndWithStatus};
    const struct {
        const char* what;
        std::optional<W::Request> request;
        A starting, running, exiting, finishing;  // SIGINT, SIGTERM and SIGHUP alike; SIGQUIT ends at once
    } cases[] = {
        // During the finish after the window was closed: a logout's first
        // signal, which must not cost the video.
        {"the first", std::nullopt, close_once_up, close, during_exit, asked},
        // A request in force: one made by a signal (during the start, in the
        // loop, during the finish), in its grace or after it.
        {"with it", W::Request{0ns}, same, same, same, same},
        {"just inside its grace", W::Request{W::kGrace - 1ns}, same, same, same, same},
        {"at its grace's end", W::Request{W::kGrace}, second, second, second, second},
        {"long after it", W::Request{1min}, second, second, second, second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::pair<P, A> by_phase[] = {{P::Starting, c.starting},
                                             {P::Running, c.running},
                                             {P::Exiting, c.exiting},
                                             {P::FinishingExport, c.finishing}};
        for (const auto& [phase, expected] : by_phase) {
            SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(phase));
            for (const int signo : {SIGINT, SIGTERM, SIGHUP})
                EXPECT_EQ(W::act(signo, phase, c.request), expected) << signo;
            EXPECT_EQ(W::act(SIGQUIT, phase, c.request), quit);
        }
        // Once the run has ended its status stands, whatever the signal and whatever came before.
        for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            EXPECT_EQ(W::act(signo, P::Ended, c.request), with_status) << signo;
    }
    // A longer grace (the tests' seam) moves its end, and nothing else.
    EXPECT_EQ(W::act(SIGTERM, P::Running, W::Request{W::kGrace}, 1h), same);
    EXPECT_EQ(W::act(SIGTERM, P::Running, W::Request{1h}, 1h), second);
}
