#pragma once
// A bounded single-producer single-consumer queue. Neither side ever blocks,
// locks or allocates: the slots are made once, and values are moved in and
// out of them (a moved-from slot keeps nothing that would need freeing).

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

namespace audio::detail {

template <class T, std::size_t N>
class Ring {
    static_assert((N & (N - 1)) == 0, "capacity must be a power of two");

public:
    // Producer side. False (and `value` untouched) when full.
    bool push(T& value) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == N) return false;
        slots_[tail % N] = std::move(value);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool full() const { return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) == N; }

    // Consumer side: the oldest value, if any, without taking it.
    T* front() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[head % N];
    }
    // Drops the value `front` returned (it should have been moved out).
    void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    std::optional<T> take() {
        T* f = front();
        if (!f) return std::nullopt;
        std::optional<T> v(std::move(*f));
        pop();
        return v;
    }

private:
    std::array<T, N> slots_{};
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace audio::detail
