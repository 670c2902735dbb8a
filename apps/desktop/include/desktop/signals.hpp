#pragma once
// SIGINT and SIGTERM ask the window to close so the normal exit path runs (and
// saves the settings); a second one ends the process at once, killing the
// processes it started and deleting its scratch WAVs first. No handler touches
// program state: the signals are blocked and read from a signalfd by a watcher thread.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace desktop {

class SignalWatch {
public:
    // Blocks SIGINT and SIGTERM and ignores SIGPIPE for the whole process.
    // Must run in main before any thread starts, so every thread inherits the mask.
    static void block_in_process();

    // Starts the watcher; `wake` runs on the watcher thread after the first signal.
    static std::expected<SignalWatch, std::string> start(std::function<void()> wake);

    SignalWatch(SignalWatch&&) noexcept;
    SignalWatch& operator=(SignalWatch&&) noexcept;
    ~SignalWatch();

    // True once a first signal arrived.
    bool requested() const;

private:
    struct State;
    explicit SignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace desktop
