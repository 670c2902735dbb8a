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

// The kind of what a stat of a file gave, as refusals name it: "directory",
// "symbolic link", "FIFO", "character device", "block device", "socket",
// "regular file", "unknown kind of file".
const char* kind_name(mode_t mode);
// The same with its article: "a directory", ..., "an unknown kind of file".
std::string kind_of(mode_t mode);

// The folder a path names a file in: its parent, or "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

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

}  // namespace base::file
