#include "base/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "file_parts.hpp"

namespace base::file {

using namespace detail;

std::string shown(const std::filesystem::path& path) { return text::escaped(path.native()); }

bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

const char* kind_name(mode_t mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISSOCK(mode)) return "socket";
    return "unknown kind of file";
}

std::string kind_of(mode_t mode) {
    const char* name = kind_name(mode);
    return std::string(name[0] == 'u' ? "an " : "a ") + name;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

namespace {

ReadError from_errno(int code) { return ReadError{code, std::strerror(code)}; }

std::string size_text(std::size_t cap) {
    if (cap >= (1u << 20) && cap % (1u << 20) == 0) return std::to_string(cap >> 20) + " MiB";
    if (cap >= (1u << 10) && cap % (1u << 10) == 0) return std::to_string(cap >> 10) + " KiB";
    return std::to_string(cap) + " bytes";
}

std::expected<Fd, ReadError> open_sized(const std::filesystem::path& path, off_t* size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(from_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(from_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{0, "is a directory"});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ReadError{0, "not a regular file (" + kind_of(st.st_mode) + ")"});
    *size = st.st_size;
    return fd;
}

// Writes all of `data`; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<Fd, ReadError> open_regular(const std::filesystem::path& path) {
    off_t size = 0;
    return open_sized(path, &size);
}

std::expected<std::string, ReadError> read_capped(const std::filesystem::path& path, std::size_t cap) {
    off_t size = 0;
    auto fd = open_sized(path, &size);
    if (!fd) return std::unexpected(fd.error());
    const auto too_large = [&] { return ReadError{0, "larger than the " + size_text(cap) + " limit"}; };
    if (size < 0 || static_cast<unsigned long long>(size) > cap) return std::unexpected(too_large());
    std::string data;
    // One byte past the size tells whether the file grew while it is read,
    // without a buffer twice the file's size.
    data.resize(static_cast<std::size_t>(size) + 1);
    std::size_t done = 0;
    // A file that grows is read on until its end, never past cap + 1.
    for (;;) {
        if (done == data.size()) {
            if (data.size() > cap) return std::unexpected(too_large());
            data.resize(std::min(cap + 1, std::max<std::size_t>(data.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd->get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > cap) return std::unexpected(too_large());
    data.resize(done);
    return data;
}

std::expected<std::string, ReadError> read_text(const std::filesystem::path& path, std::size_t cap) {
    auto text = read_capped(path, cap);
    if (text && !utf8::valid(*text)) return std::unexpected(ReadError{0, "stream did not contain valid UTF-8"});
    return text;
}

std::expected<std::string, ReadError> read_prefix(const std::filesystem::path& path, std::size_t n) {
    off_t size = 0;
    auto fd = open_sized(path, &size);
    if (!fd) return std::unexpected(fd.error());
    std::string data(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd->get(), data.data() + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        if (r == 0) return std::unexpected(ReadError{0, "file is too short"});
        done += static_cast<std::size_t>(r);
    }
    return data;
}

namespace detail {

Followed follow_links(int dir, const char* path, uid_t user, char* out, std::size_t cap, uid_t& owner,
                      int (*look)(int fd, struct stat* st)) noexcept {
    if (!copy_text(out, cap, path)) return Followed::TooLong;
    // Bounded like the system's own resolution; a loop is left to fail at open.
    for (int hops = 0; hops < 40; ++hops) {
        char folder[4096];
        std::string_view name;
        if (!split(out, folder, sizeof folder, name)) return Followed::TooLong;
        // Nothing that can be opened is nothing to follow: the open that
        // comes next says what is wrong.
        Fd in(::openat(dir, folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!in || name.empty()) break;
        Fd at(::openat(in.get(), name.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat link {}, held {};
        if (!at || look(at.get(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        if (link.st_uid != user && (look(in.get(), &held) != 0 || held.st_uid != link.st_uid)) {
            owner = link.st_uid;
            return Followed::Foreign;
        }
        char next[4096];
        const ssize_t n = ::readlinkat(at.get(), "", next, sizeof next - 1);
        if (n <= 0) break;
        next[n] = '\0';
        if (next[0] == '/') {
            if (!copy_text(out, cap, next)) return Followed::TooLong;
            continue;
        }
        // Relative to the link's folder: what comes before its last slash.
        const std::string_view here(out);
        const auto slash = here.rfind('/');
        const std::size_t keep = slash == std::string_view::npos ? 0 : slash + 1;
        if (keep + static_cast<std::size_t>(n) >= cap) return Followed::TooLong;
        __builtin_memcpy(out + keep, next, static_cast<std::size_t>(n) + 1);
    }
    return Followed::Done;
}

std::filesystem::path write_target(const std::filesystem::path& path) {
    char target[4096];
    uid_t owner = 0;
    switch (follow_links(AT_FDCWD, path.c_str(), ::geteuid(), target, sizeof target, owner)) {
        case Followed::Done:
        case Followed::Foreign: return target;
        case Followed::TooLong: break;
    }
    return path;
}

bool split(std::string_view path, char* folder, std::size_t cap, std::string_view& name) noexcept {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        name = path;
        return copy_text(folder, cap, ".");
    }
    name = path.substr(slash + 1);
    // "/name" is in the root; "a//name" in "a".
    std::string_view head = path.substr(0, slash);
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
    return copy_text(folder, cap, head.empty() ? std::string_view("/") : head);
}

std::string errno_text(int code) { return std::strerror(code); }

// Gives the file `fd` the permission bits and group of what is at `name` in
// `dir` now, when that is a regular file of this user's (shown with the owner
// `fd` shows), reached through links only as follow_links follows them: a
// replaced file keeps who may read it, and nothing of another user's (their
// file put at the name, or their link to one) gives the user's file their
// mode or group. Best effort: the group only where this user may (a group of
// theirs), and a file system that keeps no modes ignores both.
void take_mode_of(int fd, int dir, const char* name) noexcept {
    struct stat mine {}, earlier {};
    char target[4096];
    uid_t ignored = 0;
    if (::fstat(fd, &mine) != 0 ||
        follow_links(dir, name, mine.st_uid, target, sizeof target, ignored) != Followed::Done ||
        ::fstatat(dir, target, &earlier, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(earlier.st_mode) ||
        earlier.st_uid != mine.st_uid)
        return;
    // The group first: changing it may clear the set-group-ID bit.
    if (::fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) != 0) {
        // EPERM: not a group of this user's; the file keeps its own.
    }
    if (::fchmod(fd, earlier.st_mode & 0777) != 0) {
        // A file system without modes.
    }
}

// Flushes the folder of `target` so that a rename into it survives a crash.
// Best effort: some file systems refuse to fsync a folder.
void flush_folder(const std::filesystem::path& target) {
    if (Fd dir(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
}

}  // namespace detail

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path target = write_target(path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::filesystem::path tmp = temporary_name(target);
        auto made = create_locked(tmp, 0666);
        if (!made && made.error() == EEXIST) continue;
        if (!made) return std::unexpected(errno_text(made.error()));
        Fd fd = std::move(*made);
        // Until the rename, a failure takes the temporary file away again, so a
        // full disk does not gather one per save. A failed rename keeps it: it
        // holds the whole new text.
        const auto discard = [&](std::string error) {
            ::unlink(tmp.c_str());
            return std::unexpected(std::move(error));
        };
        if (auto wrote = write_all(fd.get(), data); !wrote) return discard(wrote.error());
        if (::fsync(fd.get()) != 0) return discard(errno_text(errno));
        // A late write error comes with a close on some file systems (NFS): a
        // duplicate is closed to see it, as the lock, which belongs to the open
        // file, must stay on until the rename.
        if (const int check = ::dup(fd.get()); check < 0 || ::close(check) != 0) return discard(errno_text(errno));
        take_mode_of(fd.get(), AT_FDCWD, target.c_str());
        if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
        flush_folder(target);
        return {};
    }
    return std::unexpected(errno_text(EEXIST));
}

}  // namespace base::file
