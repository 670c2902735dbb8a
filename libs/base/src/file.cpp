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

bool followed(const struct stat& link, int in, uid_t user, int (*look)(int fd, struct stat* st)) noexcept {
    if (link.st_uid == user || link.st_uid == 0) return true;
    struct stat folder {};
    if (look(in, &folder) != 0) return false;
    if (folder.st_uid == link.st_uid) return true;
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (folder.st_uid == user || folder.st_uid == 0);
}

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
        struct stat link {};
        if (!at || look(at.get(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        if (!followed(link, in.get(), user, look)) {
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

namespace {

constexpr std::size_t kPathMax = 4096;
// As the kernel: the 41st link met in one resolution is ELOOP.
constexpr int kMaxLinks = 40;

// A path as a walk builds it, in the caller's buffer: the parts reached so
// far, each a folder (or the last part), never a link.
struct Text {
    char* out;
    std::size_t cap, size = 0;
    void reset(bool absolute) noexcept {
        size = absolute ? 1 : 0;
        out[0] = '/';
        out[size] = '\0';
    }
    bool add(std::string_view part) noexcept {
        const bool slash = size > 0 && out[size - 1] != '/';
        if (size + slash + part.size() >= cap) return false;
        if (slash) out[size++] = '/';
        __builtin_memcpy(out + size, part.data(), part.size());
        size += part.size();
        out[size] = '\0';
        return true;
    }
};

// What is left to walk: `head` (the first `n` bytes of `to`, already there:
// a link's target) then `tail`, with "." after a trailing slash, which asks
// for a folder, as the kernel has it. False when it does not fit.
bool left_to_walk(char (&to)[kPathMax], std::size_t n, std::string_view tail) noexcept {
    if (n + tail.size() + 2 > kPathMax) return false;
    __builtin_memcpy(to + n, tail.data(), tail.size());
    n += tail.size();
    if (n > 0 && to[n - 1] == '/') to[n++] = '.';
    to[n] = '\0';
    return true;
}

// The next part of `path` from `at` (past any slashes), and whether it is the last.
std::string_view next_part(const char* path, std::size_t& at, bool& last) noexcept {
    while (path[at] == '/') ++at;
    const std::size_t start = at;
    while (path[at] != '\0' && path[at] != '/') ++at;
    std::size_t after = at;
    while (path[after] == '/') ++after;
    last = path[after] == '\0';
    return {path + start, at - start};
}

}  // namespace

Walked walk(int dir, const char* path, uid_t user, char* out, std::size_t cap,
            int (*look)(int fd, struct stat* st)) noexcept {
    Walked w;
    const auto give = [&](Walked::How how, int error) {
        w.how = how;
        w.error = error;
        return w;
    };
    // Two buffers: a link's target is read into the one not walked, then
    // what followed the link is added to it.
    char left[2][kPathMax];
    int walking = 0;
    if (path[0] == '\0') return give(Walked::How::Failed, ENOENT);
    if (cap < 2 || !left_to_walk(left[0], 0, path)) return give(Walked::How::TooLong, ENAMETOOLONG);
    Text text{out, cap};
    text.reset(path[0] == '/');
    Fd in(path[0] == '/' ? ::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!in) return give(Walked::How::Failed, errno);
    std::size_t at = 0;
    int links = 0;
    // Done at the last part, in the folder reached.
    const auto done = [&](std::string_view name) {
        if (!text.add(name)) return give(Walked::How::TooLong, ENAMETOOLONG);
        w.folder = in.release();
        return give(Walked::How::Done, 0);
    };
    for (;;) {
        bool last = false;
        const std::string_view part = next_part(left[walking], at, last);
        char name[kNameMax + 1];
        if (!copy_text(name, sizeof name, part)) {
            if (last) return done(part);
            return give(Walked::How::Failed, ENAMETOOLONG);
        }
        if (part == "." || part == "..") {
            if (last) return done(part);
            if (part == "..") {
                // From the folder reached, as the kernel has it: after a
                // link, the folder above its target, not above the link.
                Fd up(::openat(in.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!up) return give(Walked::How::Failed, errno);
                in = std::move(up);
            }
            if (!text.add(part)) return give(Walked::How::TooLong, ENAMETOOLONG);
            continue;
        }
        Fd next(::openat(in.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || look(next.get(), &st) != 0) {
            if (last) return done(part);  // what is wrong there, the caller's look says
            return give(Walked::How::Failed, errno);
        }
        if (!S_ISLNK(st.st_mode)) {
            if (last) return done(part);
            if (!S_ISDIR(st.st_mode)) return give(Walked::How::Failed, ENOTDIR);
            if (!text.add(part)) return give(Walked::How::TooLong, ENAMETOOLONG);
            in = std::move(next);
            continue;
        }
        if (!followed(st, in.get(), user, look)) {
            if (!text.add(part)) return give(Walked::How::TooLong, ENAMETOOLONG);
            w.owner = st.st_uid;
            return give(Walked::How::Foreign, 0);
        }
        if (++links > kMaxLinks) {
            if (last) return done(part);  // still a link: the caller's look says ELOOP
            return give(Walked::How::Failed, ELOOP);
        }
        // Its target, then what came after it, from the link's folder (or "/").
        char(&target)[kPathMax] = left[1 - walking];
        const ssize_t n = ::readlinkat(next.get(), "", target, kPathMax - 1);
        if (n <= 0) {
            if (last) return done(part);
            return give(Walked::How::Failed, n < 0 ? errno : ENOENT);
        }
        if (!left_to_walk(target, static_cast<std::size_t>(n), left[walking] + at))
            return give(Walked::How::TooLong, ENAMETOOLONG);
        walking = 1 - walking;
        at = 0;
        if (target[0] == '/') {
            in.reset(::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!in) return give(Walked::How::Failed, errno);
            text.reset(true);
        }
    }
}

const char* last_part(const char* path) noexcept {
    const char* slash = __builtin_strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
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
// `fd` shows), reached through links only as walk follows them: a replaced
// file keeps who may read it, and nothing another user put on the way (their
// file put at the name, their link to one, or to a file of this user's
// elsewhere, at the name or at a folder on the way) gives the user's file a
// mode or group. Best effort: the group only where this user may (a group of
// theirs), and a file system that keeps no modes ignores both.
void take_mode_of(int fd, int dir, const char* name) noexcept {
    struct stat mine {}, earlier {};
    char target[4096];
    if (::fstat(fd, &mine) != 0) return;
    const Walked walked = walk(dir, name, mine.st_uid, target, sizeof target);
    if (walked.how != Walked::How::Done) return;
    const Fd folder(walked.folder);
    if (::fstatat(folder.get(), last_part(target), &earlier, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(earlier.st_mode) ||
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
