/*
 * Runs a named background thread that can be asked to stop and can sleep until then. Thread::start
 * puts an eventfd waker, stop and finished flags and the std::thread in one heap Shared, which the
 * body reaches through Stop. request_stop sets the flag, then wakes the eventfd; stop also joins,
 * and destruction or move-assignment calls stop. Retired keeps threads already asked to stop,
 * drops finished ones on reap, and joins the rest in stop_all.
 */
#include "base/thread.hpp"

#include <vector>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace base::thread {

std::expected<Waker, std::string> Waker::create() {
    // EFD_NONBLOCK lets clear's read return at once when nothing is pending instead of blocking.
    file::Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    return Waker(std::move(fd));
}

void Waker::wake() const {
    const std::uint64_t one = 1;
    // Only fails when the counter is about to overflow, and then it is readable anyway.
    [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

void Waker::clear() const {
    std::uint64_t count = 0;
    // One read resets the eventfd counter to zero, however many wakes came before.
    [[maybe_unused]] const auto n = ::read(fd_.get(), &count, sizeof count);
}

namespace detail {

// What the owner and the body share; it stays at one address for the thread's life.
struct Shared {
    explicit Shared(Waker w) : waker(std::move(w)) {}
    Waker waker;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::thread thread;

    void run(const std::string& name, const Thread::Body& body) {
        // Linux refuses names longer than 15 bytes instead of cutting them.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        body(Stop(*this));
        finished.store(true, std::memory_order_release);
    }
};

}  // namespace detail

bool Stop::requested() const { return shared_->stop.load(std::memory_order_acquire); }

int Stop::fd() const { return shared_->waker.fd(); }

bool Stop::wait_for(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!requested()) {
        // Rounding up keeps 0.3 ms left from becoming 0, which would return false before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd(), POLLIN, 0};
        // Caps the int timeout poll takes at 2^30 ms; the loop polls again after.
        const int capped = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        // EINTR, a timeout or a wake loop back to recheck the flag.
        if (::poll(&p, 1, capped) < 0 && errno != EINTR) return requested();
    }
    return true;
}

std::expected<Thread, std::string> Thread::start(std::string_view name, Body body) {
    auto waker = Waker::create();
    if (!waker) return std::unexpected(waker.error());
    // On the heap so the address the lambda captures survives moves of the Thread.
    auto shared = std::make_unique<detail::Shared>(std::move(*waker));
    try {
        shared->thread = std::thread([s = shared.get(), name = std::string(name), body = std::move(body)] {
            s->run(name, body);
        });
    } catch (const std::system_error& e) {
        // The std::thread constructor throws when no thread can start; shared is then freed
        // unused.
        return std::unexpected(e.code().message());
    }
    return Thread(std::move(shared));
}

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Joins the thread this object held before taking the other's.
        stop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

Thread::~Thread() { stop(); }

void Thread::request_stop() {
    if (!shared_) return;
    // Flag before wake, so a body woken by poll sees requested() true.
    shared_->stop.store(true, std::memory_order_release);
    shared_->waker.wake();
}

// A default-made or moved-from Thread counts as finished.
bool Thread::finished() const { return !shared_ || shared_->finished.load(std::memory_order_acquire); }

void Thread::stop() {
    if (!shared_) return;
    request_stop();
    if (shared_->thread.joinable()) shared_->thread.join();
}

void Retired::adopt(Thread thread) {
    thread.request_stop();
    threads_.push_back(std::move(thread));
}

void Retired::reap() {
    // Erasing runs the destructor's join, which returns promptly since the body has returned.
    std::erase_if(threads_, [](const Thread& t) { return t.finished(); });
}

void Retired::stop_all() {
    for (Thread& t : threads_) t.request_stop();
    threads_.clear();  // each destructor joins
}

}  // namespace base::thread
