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

// Replaces `path` with `data` so that a crash leaves the old or the new file,
// never a mix. When `path` is a symbolic link, its final target is replaced and
// the link stays. Writes a temporary sibling of the target whose name no other
// writer uses (the name, ".", the process id, "-", random hex digits, ".tmp";
// created exclusively with mode 0666 minus the umask), so two programs saving at
// once never truncate each other's file; fsyncs it, renames it over the target
// and fsyncs the folder (best effort: some file systems cannot). The folder must
// exist. On failure the system's error text; a failed write, fsync or close
// removes the temporary file, a failed rename keeps it (it holds the new text).
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view data);

// A file that another program writes in place of `path`: it writes under a
// temporary name beside the target, and the file is put in place only once it
// is whole, so a failed or cut write never costs the old file. The temporary
// name is "{name}.{pid}-{8 hex digits}.tmp{ext}" with the target's extension
// kept at the end, since such a program may pick its format by the name.
struct Replacement {
    std::filesystem::path temporary;  // created empty and exclusively, mode 0666 minus the umask
    std::filesystem::path target;     // `path`, or the final target of a link (the link stays)
};
// Reserves the temporary file; the system's error text on failure.
std::expected<Replacement, std::string> reserve_replacement(const std::filesystem::path& path);
// Renames the temporary file over the target and flushes the folder (best
// effort); the system's error text when the rename fails.
std::expected<void, std::string> put_in_place(const Replacement& replacement);

// Whether no process has the id `pid` any more (kill(pid, 0) gives ESRCH); a
// process of another user still counts as there.
bool process_gone(pid_t pid);

// Removes the files in `folder` that carry a process id in their name, read by
// `owner`, when `remove` picks that id: only regular files owned by this user,
// never a link, a folder or another user's file. Returns the paths removed.
// For the files a process leaves behind when it ends without cleaning up.
std::vector<std::filesystem::path> remove_named_by_process(
    const std::filesystem::path& folder, const std::function<std::optional<pid_t>(std::string_view)>& owner,
    const std::function<bool(pid_t)>& remove);

// Removes the temporary files of this writer's kind (write_atomic's, and
// reserve_replacement's) beside the target of `path` that a writer killed in
// the middle of a save left for good: those
// whose writer is gone (remove_named_by_process with process_gone). Returns
// the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path);

// Whether a temporary file of a write to `path` (this writer's kind, or the
// plain ".tmp" sibling of earlier versions) sits beside its target: a save was
// under way or was cut short.
bool has_temporary_sibling(const std::filesystem::path& path);

}  // namespace base::file
