#pragma once
// Temporary files beside a target and the lock that marks a live writer of
// one: creating a file locked, and the clean-ups that take only what no live
// writer holds. Plain system calls only, so every fuzz target can compile it.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/file.hpp"

namespace base::file {

// Temporary files and the mark of a live writer. A writer holds a write lock
// on its temporary file for as long as it uses it, and a clean-up takes only
// a file it can lock itself (a read lock, which that write lock excludes, held
// while it deletes the file): a writer killed outright drops its lock with its
// descriptors, while a process id in the name says nothing about a writer in
// another PID namespace (a sandbox sharing the home folder or /tmp) or on
// another machine (a network folder). The lock is an open file description
// lock (fcntl F_OFD_SETLK): a byte-range lock, which network file systems
// honour where flock is only emulated, and one that belongs to the open file
// rather than to the process, so no other descriptor a thread or a library
// closes lets go of it. It covers one byte far past any real size (2^62) and
// no byte anyone writes: a share that enforces byte-range locks (SMB without
// POSIX extensions) would refuse the writes of another open file (an
// encoder's, the WAV writer's) over a locked byte. Clean-ups probe that same
// byte; earlier versions locked the whole file, which covers it too. On a file
// system without locks the writer goes on unlocked, and no clean-up takes its
// files either.

// Creates the file `path` new (never through a link), open for reading and
// writing with `mode` minus the umask, and locks it. A clean-up may take the
// file between its creation and the lock: the lock is taken first, and the
// name must then still name the file, else the file is given up. The errno:
// EEXIST when the name is taken or the file was given up (pick another name),
// else what open gave.
std::expected<Fd, int> create_locked(const std::filesystem::path& path, mode_t mode);

// Deletes the regular files in `folder` owned by this user whose name `named`
// accepts and whose lock can be taken (their writer is gone): never a link, a
// folder, another user's file or one a live writer holds. Returns the paths
// deleted.
std::vector<std::filesystem::path> remove_unlocked(const std::filesystem::path& folder,
                                                   const std::function<bool(std::string_view)>& named);

// Temporary names beside a target are "{stem}.{pid}-{8 hex digits}.tmp",
// where the stem is the target's name cut on a character boundary to leave
// room for the rest within the system's 255 bytes, so that every name the file
// system takes can be written. The process id tells a person whose it was;
// only the lock tells whether its writer is alive.

// Removes the temporary files of write_atomic and the private folders of
// Replacement beside the target of `path` that writers killed in the middle
// left for good: those whose file can be locked. A Replacement's folder goes
// with its "partial{ext}" file, or empty; one holding a kept file stays.
// Returns the paths removed (the file, or the folder).
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path);

// Whether a temporary file of a write_atomic to `path`, or the plain ".tmp"
// sibling of earlier versions, sits beside its target: a save was under way or
// was cut short. A Replacement's private folder does not count: a settings
// file, which asks this, is only ever written by write_atomic.
bool has_temporary_sibling(const std::filesystem::path& path);

}  // namespace base::file
