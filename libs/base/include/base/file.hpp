#pragma once
// Files from outside read without ever blocking or reading without bound, files
// that must survive a crash written whole or not at all, and an owning file
// descriptor. Plain system calls only, so every fuzz target can compile it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace base::file {

// A path as UTF-8 text for log lines and messages: invalid bytes replaced,
// control characters escaped (text::escaped), so a name can neither split a
// line nor colour a terminal. Never a path to open again.
std::string shown(const std::filesystem::path& path);

// Whether `path` names a regular file, links followed: a dangling link, a
// folder, a FIFO or a path that cannot be looked at is none.
bool regular_file(const std::filesystem::path& path);

// Settings, theme and preset files: a full theme is about 1.5 KB.
inline constexpr std::size_t text_cap = 64u << 10;

// Owns one file descriptor and closes it when it goes. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (if any) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct ReadError {
    int code = 0;         // errno of a system failure, 0 for a refused kind of file or size
    std::string message;  // what the user sees: the system's text, "is a directory",
                          // "not a regular file (a FIFO)", "larger than the 64 KiB limit", ...
};

// Opens a file for reading without blocking (a FIFO without a writer cannot hang
// the caller) and refuses what is not a regular file ("is a directory", "not a
// regular file (a FIFO)", a character device, block device or socket), for
// readers that read in place; everything else here builds on it.
std::expected<Fd, ReadError> open_regular(const std::filesystem::path& path);

// The whole file, or why it was refused. Opened non-blocking (a FIFO without a
// writer cannot hang the caller), regular files only, never more than `cap`
// bytes read even when the file grows while it is read.
std::expected<std::string, ReadError> read_capped(const std::filesystem::path& path, std::size_t cap);

// As read_capped, and the text must be valid UTF-8 ("stream did not contain
// valid UTF-8" when it is not): settings, theme and preset files.
std::expected<std::string, ReadError> read_text(const std::filesystem::path& path, std::size_t cap);

// Exactly the first `n` bytes of a regular file; "file is too short" when it ends sooner.
std::expected<std::string, ReadError> read_prefix(const std::filesystem::path& path, std::size_t n);

// The kind of what a stat of a file gave, as refusals name it: "a directory",
// "a symbolic link", "a FIFO", "a character device", "a block device",
// "a socket", "a regular file".
const char* kind_of(mode_t mode);

// The folder a path names a file in: its parent, or "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// Temporary files and the mark of a live writer. A writer holds a write lock
// on its temporary file for as long as it uses it, and a clean-up takes only
// a file it can lock itself (a read lock, which that write lock excludes, held
// while it deletes the file): a writer killed outright drops its lock with its
// descriptors, while a process id in the name says nothing about a writer in
// another PID namespace (a sandbox sharing the home folder or /tmp) or on
// another machine (a network folder). The lock is an open file description
// lock (fcntl F_OFD_SETLK over the whole file): a byte-range lock, which
// network file systems honour where flock is only emulated, and one that
// belongs to the open file rather than to the process, so no other descriptor
// a thread or a library closes lets go of it. On a file system without locks
// the writer goes on unlocked, and no clean-up takes its files either.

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

// Replaces `path` with `data` so that a crash leaves the old or the new file,
// never a mix. When `path` is a symbolic link, its final target is replaced and
// the link stays. Writes a temporary sibling of the target named as above,
// created exclusively with mode 0666 minus the umask and locked while it is
// written, so two programs saving at once never truncate each other's file and
// no clean-up takes it; fsyncs it, gives it the earlier file's permission bits
// and group, renames it over the target and fsyncs the folder (best effort:
// some file systems cannot). The folder must exist. On failure the system's
// error text; a failed write, fsync or close removes the temporary file, a
// failed rename keeps it (it holds the new text).
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view data);

// A file that another program (an encoder) writes in place of `path`, by name:
// it writes into a private folder beside the target, named as above and made
// exclusively with mode 0700, so that no other user can put a link or another
// file at the name it opens; the file in it is "partial{ext}" with the
// target's extension, since such a program may pick its format by the name.
// The file is put in place only once it is whole, so a failed or cut write
// never costs the old file; it is locked for as long as this holds it. Going
// (or remove) deletes the file and the folder while they are still the ones
// made; nothing put in their place is touched. Move-only.
class Replacement {
public:
    // Makes the folder and the empty file; the system's error text on failure.
    static std::expected<Replacement, std::string> reserve(const std::filesystem::path& path);
    Replacement(Replacement&& other) noexcept = default;
    Replacement& operator=(Replacement&& other) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() { remove(); }

    // Where the other program writes.
    const std::filesystem::path& file() const { return file_; }
    // The private folder it is in.
    const std::filesystem::path& folder() const { return folder_; }
    // `path`, or the final target of a link (the link stays).
    const std::filesystem::path& target() const { return target_; }

    struct Refusal {
        // The system's error text of the rename, or what was found in place
        // of the folder or the file ("... was replaced by a symbolic link").
        std::string message;
        // Where the whole file now is, when it stays: the rename failed, and
        // it was kept in the folder as "kept{ext}", a name no clean-up takes.
        std::optional<std::filesystem::path> kept;
    };
    // Checks with lstat that the folder and the file are still the ones made
    // (a folder and a regular file with the device and inode held), gives the
    // file the earlier target's permission bits and group (where it may),
    // renames it over the target, flushes the folder (best effort) and removes
    // the private folder. Refused, with the target as it was, when something
    // else is in their place (it is left there) or the rename fails (the file
    // is kept). Either way this holds nothing afterwards.
    std::expected<void, Refusal> put_in_place();
    // Deletes the file and then the folder, each only while it is still the
    // one made, and lets go of both; the system's error, if any.
    std::error_code remove();

private:
    Replacement() = default;

    std::filesystem::path folder_, file_, target_;
    Fd folder_fd_;
    Fd file_fd_;  // holds the lock
};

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
