#pragma once
// SIGINT and SIGTERM ask the window to close so the normal exit path runs (and
// saves the settings); a second one, or any one once the exit is under way, ends
// the process at once, killing the processes it started and deleting its
// scratch WAVs first. No handler touches program state: the signals are blocked
// and read from a signalfd by a watcher thread, which runs until every other
// thread of the program's own has been joined; after it, main lets them through
// again, so a signal ends the program at any point of its exit.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/leftovers.hpp"

namespace desktop {

class SignalWatch {
public:
    // Blocks SIGINT and SIGTERM and ignores SIGPIPE for the whole process.
    // Must run in main before any thread starts, so every thread inherits the mask.
    static void block_in_process();
    // Lets SIGINT and SIGTERM through again in the calling thread, so one ends
    // the program the default way: for main, once no watcher runs (none could
    // start, or it has been joined). A signal sent to the process goes to a
    // thread that does not block it.
    static void unblock();

    // Starts the watcher; `wake` runs on the watcher thread after the first
    // signal. An end at once also deletes the run's `scratch` files.
    static std::expected<SignalWatch, std::string> start(std::function<void()> wake,
                                                         std::shared_ptr<leftovers::Scratch> scratch =
                                                             std::make_shared<leftovers::Scratch>());

    SignalWatch(SignalWatch&&) noexcept;
    SignalWatch& operator=(SignalWatch&&) noexcept;
    ~SignalWatch();

    // True once a first signal arrived.
    bool requested() const;
    // The exit is under way: from now on any signal ends the process at once.
    void exit_begun();

private:
    struct State;
    explicit SignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace desktop
