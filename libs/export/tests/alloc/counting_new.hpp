#pragma once
// The allocations a call makes, counted by the global operator new that
// counting_new.cpp replaces: for the steps a helper process runs in a forked
// copy of a program with other threads, which must allocate nothing. Its own
// binary: the replacement would hide the sanitizer build's own checks of new
// and delete from every other test.

#include <atomic>

namespace alloctest {

// Calls of operator new while `counting` is set.
extern std::atomic<bool> counting;
extern std::atomic<long> allocations;

template <class Call>
long allocations_of(Call&& call) {
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations.load();
}

}  // namespace alloctest
