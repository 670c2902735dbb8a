#pragma once
// Large buffers (the events of a big file, the notes of its timeline) are
// filled once, front to back. Asking for transparent huge pages on them
// replaces hundreds of thousands of page faults by a few hundred.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace midi_input::memory {

// Advises huge pages for the reserved storage of `v` when it is large.
template <class T>
void prefer_huge_pages(const std::vector<T>& v) {
    constexpr std::size_t kPage = 4096, kMin = std::size_t{4} << 20;
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (bytes < kMin) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(v.data()) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(v.data()) + bytes) & ~(kPage - 1);
    if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace midi_input::memory
