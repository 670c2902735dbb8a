#include "counting_new.hpp"

#include <cstdlib>
#include <new>

namespace alloctest {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace alloctest

// Every form but the aligned ones, so that each delete meets a new of its own
// kind (the sanitizer build checks that they pair).
void* operator new(std::size_t n) {
    if (alloctest::counting.load(std::memory_order_relaxed)) alloctest::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& nothrow) noexcept { return ::operator new(n, nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
