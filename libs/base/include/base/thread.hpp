#pragma once
// The owner of one background thread: a stop request the thread can poll on,
// a join on destruction, and a failed start returned as an error value.
// (libc++ 16, which the fuzz build uses, has no std::jthread or <stop_token>.)
//
// Two sides, two threads:
// - the owner (usually the main thread) calls `Thread::start`, `finished`,
//   `stop` and destroys the `Thread`; `request_stop` may come from any thread
//   while the `Thread` is alive;
// - the body runs on the new thread and sees only its `Stop`.
//
// Destruction guarantee: `~Thread` (and `stop`, and move-assigning over a
// running thread) requests a stop and joins. Once it returns, the body has
// returned and nothing it captured is touched again. So the body must come back
// soon after a request: check `stop.requested()` between pieces of work and wait
// with `poll` on `stop.fd()` next to its own descriptors (or `stop.wait_for`)
// instead of sleeping or blocking without bound. Whatever the body captures by
// reference must outlive the `Thread` (declare such members before it). A
// `Thread` must never be stopped or destroyed by its own body, and an exception
// escaping the body ends the program, as with std::thread.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"

namespace base::thread {

// A small eventfd counter that one thread sets to wake another out of `poll`.
class Waker {
public:
    // Fails with the system's error text.
    static std::expected<Waker, std::string> create();
    // Any thread; never blocks. The descriptor stays readable until `clear`.
    void wake() const;
    // The waiting thread empties the counter after it woke, so `poll` waits again.
    void clear() const;
    // Wait for POLLIN on it.
    int fd() const { return fd_.get(); }

private:
    explicit Waker(file::Fd fd) : fd_(std::move(fd)) {}
    file::Fd fd_;
};

namespace detail {
struct Shared;
}

// The body's view of its owner's stop request. Valid for the whole body.
class Stop {
public:
    bool requested() const;
    // Readable (POLLIN) from the stop request on, for good; never read or clear it.
    int fd() const;
    // Waits until `timeout` has passed or a stop is requested; true when one was.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    friend struct detail::Shared;
    explicit Stop(const detail::Shared& shared) : shared_(&shared) {}
    const detail::Shared* shared_;
};

class Thread {
public:
    using Body = std::function<void(const Stop&)>;

    // Runs `body` on a new thread named `name` (Linux keeps its first 15 bytes).
    // When no waker or thread can be made, the system's error text; the body
    // then never runs.
    static std::expected<Thread, std::string> start(std::string_view name, Body body);

    Thread();  // owns no thread
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;  // stops and joins the thread held first
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();  // stop()

    // Asks the body to return: sets the flag and wakes `Stop::fd`. Does not wait.
    void request_stop();
    // True once the body has returned, so destroying or stopping it will not wait.
    bool finished() const;
    // request_stop(), then waits for the body to return. Nothing held: nothing happens.
    void stop();

private:
    explicit Thread(std::unique_ptr<detail::Shared> shared);
    std::unique_ptr<detail::Shared> shared_;
};

// Threads whose owner let go of them without waiting: each is asked to stop
// when handed over, `reap` (once per frame-loop pass) joins those that have
// ended, and destruction (or `stop_all`) joins the rest. Owner side only.
class Retired {
public:
    Retired() = default;
    Retired(Retired&&) noexcept = default;
    Retired& operator=(Retired&&) noexcept = default;
    ~Retired() { stop_all(); }

    // Requests a stop and keeps the thread until it has ended.
    void adopt(Thread thread);
    // Drops the threads that have ended; never waits.
    void reap();
    // Requests every stop first, then joins them all.
    void stop_all();
    std::size_t size() const { return threads_.size(); }

private:
    std::vector<Thread> threads_;
};

}  // namespace base::thread
