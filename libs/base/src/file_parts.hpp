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
// reached through links only as walk follows them for that owner (best
// effort). System calls only.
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
// Whether a symbolic link, as `look` showed it (`link`), in the folder `in`
// (a descriptor) is followed for `user`: when it is `user`'s or root's, when
// its owner owns the folder (the kernel's rule for links in a sticky folder
// anyone may write to, fs.protected_symlinks), or when no one but the
// folder's owner and root may write to the folder and that owner is `user`
// or root (a link only they could have put there, such as one an
// administrator made in the user's home). Anything else is another user's,
// put where anyone may write, perhaps to a file of `user`'s elsewhere. Owners
// as `look` shows them (a file system may show its own). System calls only.
bool followed(const struct stat& link, int in, uid_t user, int (*look)(int fd, struct stat* st)) noexcept;

// How follow_links came out.
enum class Followed : std::uint8_t { Done, TooLong, Foreign };
// Where a whole-file write to `path` (relative to the folder `dir`, a
// descriptor or AT_FDCWD) lands, into `out` (of `cap` bytes): the final
// target of the symbolic links at its last part, each followed only as
// `followed` has it; the links in its folders are left to the system, as a
// path. Foreign, with that link in `out` and its owner in `owner`, for one
// that is not followed. A loop is left to fail at the open. TooLong when a
// path does not fit. Each link is looked at and read through one descriptor,
// so that its owner and its contents are the same link's. System calls only.
Followed follow_links(int dir, const char* path, uid_t user, char* out, std::size_t cap, uid_t& owner,
                      int (*look)(int fd, struct stat* st) = ::fstat) noexcept;

// Where a walk of a path came out.
struct Walked {
    enum class How : std::uint8_t { Done, TooLong, Foreign, Failed };
    How how = How::Done;
    int folder = -1;  // Done: the final folder (O_PATH), the caller's to close
    int error = 0;    // Failed: why a folder on the way was not reached (ELOOP: too many links)
    uid_t owner = 0;  // Foreign: the link's owner
};
// Walks `path` one part at a time through descriptors, from `dir` (a
// descriptor or AT_FDCWD) or from "/" for an absolute path, as the kernel
// resolves it ("." and ".." too, ".." from the folder reached), and follows
// every symbolic link met, in a folder part or at the last part and in the
// links' own targets, only as `followed` has it for `user`: another user's
// link in a folder anyone may write to is Foreign wherever it is, with that
// link (as a path) in `out` and its owner in `owner`. Done: the final folder,
// and in `out` the final target as a path that holds no link, its last part
// (last_part) the name in that folder, which may be missing. Nothing at the
// last part is looked at beyond whether it is a link: the caller's own look
// at the name says what is wrong there. The last part stays a link only
// after 40 links, where the kernel says ELOOP; a folder part after 40 links,
// or one that cannot be reached, is Failed. TooLong when a path does not fit
// (`cap`, or 4096 bytes for a link's target with what follows it). Owners as
// `look` shows them. System calls only.
Walked walk(int dir, const char* path, uid_t user, char* out, std::size_t cap,
            int (*look)(int fd, struct stat* st) = ::fstat) noexcept;
// The last part of a path that walk gave: the name in its final folder.
const char* last_part(const char* path) noexcept;
// The last part of `path` and its folder ("." for a bare name), into `folder`
// (of `cap` bytes); false when it does not fit.
bool split(std::string_view path, char* folder, std::size_t cap, std::string_view& name) noexcept;

}  // namespace base::file::detail
