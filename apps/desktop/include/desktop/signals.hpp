#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGQUIT, from main's first instructions until
// main joins the watcher on its way out. No handler touches program state:
// main blocks the signals before any thread exists and a watcher thread reads
// them from a signalfd.
//
// Two threads:
// - main blocks them (block_in_process), starts the watcher at once, tells it
//   where the run has got to (`running`, `exit_begun`, `ended`) and reads
//   `requested` in the loop; it joins the watcher last, once every other
//   thread of the program's own has been joined and the window system has
//   ended, and keeps the signals blocked from there to the process's end: one
//   that comes then goes with the process, which ends with the run's status.
// - the watcher acts on each signal by the phase it reads once for it (act).
//
// One event of the outside world is one request, whatever number of signals
// it sends: a logout stops a session with SIGTERM, then at once SIGCONT and
// SIGHUP (systemd's stop of a session scope, `loginctl terminate-session`); a
// closed terminal sends SIGHUP from the kernel and again from the shell. So a
// signal that comes with the first request (read with it, pending once it has
// been acted on, or read less than `kGrace` later) is taken as part of it, in
// every phase, and says so (standard error during the start, the log after);
// only one read from `kGrace` after the first was acted on is "the user
// insists" and ends the process at once (but see the export's finish below).
// Each first request's line says from when another one does.
//
// Phases, which only move forward but for the export's finish, a span inside
// the exit (or the whole exit, when it begins with it):
// - starting, from `start` until `running`: the window system, the window,
//   the GPU set-up, the first resume and a command-line export's start. There
//   is no window to close yet: a first signal asks for the close that the loop
//   makes once it runs, but a start can hang on an X server that never
//   answers, so one still under way 2 s after the signal is ended at once, as
//   it is by a second signal.
// - running, the loop reads the window's events: a first SIGINT, SIGTERM or
//   SIGHUP (a closed terminal) asks the window to close (`requested`, then
//   `wake`), so the normal exit path runs and saves the settings; a second one
//   ends the process at once.
// - exiting, from `exit_begun`: no window is left to close; a first signal
//   ends the process at once, and so does a second one. One that comes with a
//   first request made before the exit (a logout's SIGHUP, read once its
//   SIGTERM has closed the window) is part of that request: the exit goes on.
// - finishing an export, from `exit_begun(true)` (an exit that begins by
//   finishing an export's video) or `export_finishing(true)` to
//   `export_finishing(false)`: the encoder ends the shorter video, which may
//   take minutes, and the user who closed the window may log out or shut down
//   meanwhile; or, once the X server is lost, the export is finished before
//   the program ends (export_finishing(true), and the end follows). A first
//   signal, when none came before (the window was closed by the user, or the
//   X server went), asks for what is under way already, the program's end
//   once the video is finished: it is said, and it becomes the request whose
//   grace counts from then on. Only a later one, from `kGrace` after it, ends
//   the process at once, as a second one does after a request made by a
//   signal before the finish.
// - ended, from `ended(status)`: the run is over and its status decided;
//   what is left is letting go of the libraries and the window system. Any
//   of the four signals, whatever came before, ends the process at once with
//   that status: nothing of the run is left to lose, and a signal must not
//   turn a whole video's 0 into the signal's own status.
// SIGQUIT ends the process at once in every phase, even with a first request:
// whoever sends it wants out now, not a tidy exit that may itself be what is
// stuck (once the run has ended, with the run's status).
//
// Ending at once is leftovers::end_now(128 + signal, scratch): no child left
// running, no scratch WAV and none of the run's `scratch` files left behind.
//
// `wake` runs on the watcher thread, only in the running phase. main enters it
// only once the window system is up and leaves it before it ends the window
// system; the shell's wake makes no window-system call of its own (it writes
// the pump's eventfd), so a lost X server is never met on this thread.
//
// The watcher is the program's first thread, started before the process-wide
// libraries are initialised; it touches none of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/leftovers.hpp"

namespace desktop {

class SignalWatch {
public:
    // Blocks the four signals and ignores SIGPIPE for the whole process. Must
    // run in main before any thread starts, so every thread inherits the mask.
    static void block_in_process();
    // Lets the four signals through again in the calling thread, so one ends
    // the program the default way: for main when no watcher could start. A
    // signal sent to the process goes to a thread that does not block it.
    static void unblock();

    // Starts the watcher, in the starting phase. An end at once also deletes
    // the files registered in `scratch`.
    static std::expected<SignalWatch, std::string> start(std::function<void()> wake,
                                                         std::shared_ptr<leftovers::Scratch> scratch,
                                                         std::chrono::steady_clock::duration grace = kGrace);

    SignalWatch(SignalWatch&&) noexcept;
    SignalWatch& operator=(SignalWatch&&) noexcept;
    ~SignalWatch();

    // The loop reads the window's events from now on: a first signal asks to
    // close (and one that came during the start has asked already).
    void running();
    // The exit is under way: from now on a signal ends the process at once,
    // unless it comes with a first request made before (see kGrace). An exit
    // that begins by finishing an export's video (`finishing_export`) is in
    // that phase from its first instruction, in one step.
    void exit_begun(bool finishing_export = false);
    // An export's video is being finished (true: the exit's finish, or the
    // one after a lost X server), or its finish has ended (false: the rest of
    // the exit): meanwhile a first signal asks for what is under way already.
    void export_finishing(bool finishing);
    // The run has ended with `status`: from now on a signal ends the process
    // at once with it.
    void ended(int status);
    // True once a signal asked the window to close.
    bool requested() const;
    // How many signals the watcher has read and acted on so far (one that
    // ends the process never counts): for the developer hook that sends one
    // at a chosen step and waits until it has been dealt with.
    std::uint64_t taken() const;

    // How long after a first request has been acted on a signal still counts
    // as part of it. One logout's signals are sent back to back, but on a busy
    // machine the sender can be preempted between them: a run queue full of
    // work gives each thread a turn every few tens of milliseconds, and a
    // session being torn down is such a machine, often swapping as well. Half a
    // second is ten times that. A person's deliberate second Ctrl+C comes
    // later: it answers a first one seen not to have ended the program, which
    // takes a visual reaction (about 250 ms) after the first one's line shows,
    // and in practice a second or more. A press that lands inside the grace is
    // not lost either: its line says it was taken, and the next one ends at once.
    static constexpr std::chrono::milliseconds kGrace{500};

    // What the watcher does with one signal. Decided from one reading of the
    // phase and from the request in force, the last signal taken as a request
    // (none before the first), and acted on alone: a signal that comes as main
    // moves the phase on is taken in the phase it was read in, never half in
    // each. `grace` is kGrace but in tests, which lengthen it to leave no
    // doubt that a signal comes within it.
    enum class Phase { Starting, Running, Exiting, FinishingExport, Ended };
    struct Request {
        // Since its grace began: zero for a signal read with it or pending once
        // it had been acted on.
        std::chrono::steady_clock::duration since;
    };
    struct Act {
        // AskedAlready: during an export's finish (after the window was
        // closed, or the X server lost), the first signal asks for the end
        // that comes once the video is finished; said, not acted on, and its
        // grace begins.
        // SameRequest: part of the request in force, which goes on; said, not acted on.
        // EndWithStatus: once the run has ended, the end at once with its status.
        enum Kind { Close, CloseOnceUp, AskedAlready, SameRequest, EndAtOnce, EndWithStatus } kind;
        const char* why = nullptr;  // EndAtOnce: what the line on standard error names
        friend bool operator==(const Act& a, const Act& b) {
            return a.kind == b.kind && std::string_view(a.why ? a.why : "") == std::string_view(b.why ? b.why : "");
        }
    };
    static Act act(int signo, Phase phase, std::optional<Request> request,
                   std::chrono::steady_clock::duration grace = kGrace);

private:
    struct State;
    explicit SignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace desktop
