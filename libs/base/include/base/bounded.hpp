#pragma once
// Waits with a bound on what a storage that does not answer can hold for ever.
//
// A hard-mounted network share whose server has gone, or a frozen file
// system, holds every system call that writes to it (a write, an unlink, a
// rmdir) in uninterruptible sleep (state D), which no signal, SIGKILL
// included, ends. A process in that state cannot be reaped, and a process
// with one thread in it cannot end at all: its exit waits for that thread.
// So neither waiting for such a child nor making such a call on a thread of
// the program is safe where the window or the program's end depends on it:
// the child is waited for at most for a while and then left (it ends, and
// is reaped by whoever adopts it, when the storage answers), and the call is
// made by a short-lived child process of its own, likewise waited for and
// left, since a child stuck there costs the program nothing.

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::bounded {

// How long a deletion on the user's storage may take before it is left to
// finish on its own: a local disk, even a busy one, answers within a few
// milliseconds.
inline constexpr std::chrono::milliseconds kCallLimit{1000};

// Waits at most `limit` for the child `pid` (of the calling process, not
// reaped yet) to end, through its pidfd, and reaps it: its wait status (-1
// when it is no child to wait for); none when it has not ended by then, and
// it is then left unreaped.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit);

// Runs `calls` in a forked child process and waits at most `limit` for it
// (reap_within): what `calls` returned (0 to 255: 0 or an error number), or
// none when it had not ended by then (or could not start). `calls` runs in
// the copy of a process that may have other threads, whose locks that copy
// holds as they were: it must make system calls only (no allocation, no
// logging), on things prepared before (paths as `const char*`, and the
// descriptors named in `keep`). Every other descriptor above the standard
// three is closed in the child before `calls` runs: one that is left must not
// hold the program's connections (its window would stay on the screen after
// the program ended) or pipes open. The child ignores every signal but
// SIGKILL and SIGSTOP.
template <class Calls>
std::optional<int> call(Calls&& calls, std::vector<int> keep = {}, std::chrono::milliseconds limit = kCallLimit);

namespace detail {
std::optional<int> call(int (*calls)(void*), void* context, std::vector<int> keep, std::chrono::milliseconds limit);
}  // namespace detail

template <class Calls>
std::optional<int> call(Calls&& calls, std::vector<int> keep, std::chrono::milliseconds limit) {
    using Held = std::remove_reference_t<Calls>;
    return detail::call([](void* c) { return (*static_cast<Held*>(c))(); },
                        const_cast<void*>(static_cast<const void*>(&calls)), std::move(keep), limit);
}

}  // namespace base::bounded
