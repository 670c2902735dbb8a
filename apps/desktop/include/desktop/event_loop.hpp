#pragma once
// What the handlers see of the event loop: whether it is exiting and how it
// wakes up next, and the early end of a run.

#include <chrono>

namespace desktop {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The wake-up choice and exit flag of the event loop, as the handlers see it.
struct EventLoop {
    enum class Mode { Wait, Poll };
    bool exiting = false;
    Mode mode = Mode::Wait;
    Instant wake_at{};
    void exit() { exiting = true; }
    void wait_until(Instant at) {
        mode = Mode::Wait;
        wake_at = at;
    }
    void poll() { mode = Mode::Poll; }
};

// A run that ends before its loop: the process exit status. The reason has
// already been logged where it was found.
struct Stop {
    int status = 1;
};

}  // namespace desktop
