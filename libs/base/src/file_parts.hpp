#pragma once
// What the file modules share (reads and atomic writes, locks and clean-ups,
// the replacement file): not part of the library's interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/file.hpp"

namespace base::file::detail {

// Where a write to `path` lands: the final target of a symbolic link (a link
// kept by a dotfile manager stays a link), else `path` itself; a link of
// another user's is not followed (see follow_links): the write replaces it.
std::filesystem::path write_target(const std::filesystem::path& path);

std::string errno_text(int code);

// The same file: the same device and inode.
inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is still the file at `name` in `dir` (a descriptor of a folder,
// or AT_FDCWD), links not followed.
bool still_named(int fd, int dir, const char* name);

enum class Lock { Held, Busy, Unavailable };
// The byte a writer's lock covers: far past any real size, so that the lock
// covers no byte anyone writes. A share that enforces byte-range locks (SMB
// without POSIX extensions) refuses a write through another handle over a
// locked byte: the encoder's, or the WAV writer's. Earlier versions locked
// the whole file, which covers this byte too, so runs of either see each other.
inline constexpr off_t kMarkByte = off_t{1} << 62;
// The mark of a live writer on the open file description `fd` (F_WRLCK,
// which needs `fd` open for writing, or F_RDLCK), without waiting: Busy when
// another one holds a conflicting lock, Unavailable when the file system has
// no such locks.
Lock lock_mark(int fd, short type);

// create_locked relative to the folder `dir` (a descriptor, or AT_FDCWD).
// System calls only.
std::expected<Fd, int> create_locked_at(int dir, const char* name, mode_t mode) noexcept;

// What a clean-up did with one file.
enum class Taken { Deleted, Held, Absent, Refused };
// Deletes the file `name` in `dir` when it is a regular file that the file
// system shows as `owner`'s (this user's, as it shows them) and that no live
// writer holds (see lock.cpp).
Taken take_unlocked(int dir, const char* name, uid_t owner);

inline constexpr std::size_t kNameMax = 255;
// The target's name cut to leave room for a temporary name's tail.
std::string_view temporary_stem(std::string_view target_name) noexcept;
// "{stem}.{pid}-{8 hex digits of random}.tmp" into `out` (kNameMax + 1 bytes).
void temporary_name(std::string_view stem, pid_t pid, const unsigned char (&random)[4], char* out) noexcept;
// A temporary name for `target` no other writer uses, with random hex digits.
std::filesystem::path temporary_name(const std::filesystem::path& target);
// Whether `file` is a temporary name of a target whose stem is `stem`.
bool temporary_of(std::string_view file, std::string_view stem) noexcept;

// Calls `each(context, name)` for every entry of the folder `dir` (a
// descriptor) but "." and ".."; false when the listing failed before its end.
// System calls only: no allocation.
bool each_entry(int dir, void (*each)(void* context, const char* name), void* context) noexcept;
// Whether the folder `dir` (a descriptor) was listed to its end with nothing in it.
bool empty_folder(int dir) noexcept;

// Removes, in the folder `dir`, the temporaries of the target whose stem is
// `stem` that runs killed in the middle left: write_atomic's files and
// Replacement's folders (with their `partial` file, or empty), shown as
// `owner`'s and held by no live writer. Calls `removed(context, name,
// whole)` for each: `whole` when the entry itself went, false when only a
// folder's file did. System calls only.
void remove_stale_in(int dir, std::string_view stem, const char* partial, uid_t owner,
                     void (*removed)(void* context, const char* name, bool whole), void* context) noexcept;

// Gives the file `fd` the permission bits and group of what is at `name` in
// `dir` (a descriptor, or AT_FDCWD) now, when that is a regular file shown
// with the owner `fd` shows (this user's, as the file system shows them),
// reached through links only as follow_links follows them (best effort).
// System calls only.
void take_mode_of(int fd, int dir, const char* name) noexcept;

// Flushes the folder of `target` so that a rename into it survives a crash (best effort).
void flush_folder(const std::filesystem::path& target);

// "partial{ext}" while it is written, "kept{ext}" once a failed rename kept it;
// the extension only when it fits in a name.
std::string inner_name(const char* base, const std::filesystem::path& target);
// The same into `out` (kNameMax + 1 bytes), from the target's name.
void inner_name(const char* base, std::string_view target_name, char* out) noexcept;

// Copies `text` into `out` (of `cap` bytes) with its terminating zero; false
// when it does not fit.
bool copy_text(char* out, std::size_t cap, std::string_view text) noexcept;
// How follow_links came out.
enum class Followed : std::uint8_t { Done, TooLong, Foreign };
// Where a write to `path` (relative to the folder `dir`, a descriptor or
// AT_FDCWD) lands, into `out` (of `cap` bytes): the final target of the
// symbolic links at its last part, each followed only when `user` owns it or
// it is in a folder of its owner's, as the kernel follows links in a sticky
// folder anyone may write to (fs.protected_symlinks). In a shared folder
// without the sticky bit another user may put a link at the name, to a file of
// `user`'s elsewhere: Foreign, with that link in `out` and its owner in
// `owner`. Owners as `look` shows them (a file system may show its own). A
// loop is left to fail at the open. TooLong when a path does not fit. Each
// link is looked at and read through one descriptor, so that its owner and
// its contents are the same link's. System calls only.
Followed follow_links(int dir, const char* path, uid_t user, char* out, std::size_t cap, uid_t& owner,
                      int (*look)(int fd, struct stat* st) = ::fstat) noexcept;
// The last part of `path` and its folder ("." for a bare name), into `folder`
// (of `cap` bytes); false when it does not fit.
bool split(std::string_view path, char* folder, std::size_t cap, std::string_view& name) noexcept;

}  // namespace base::file::detail
