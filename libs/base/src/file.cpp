#include "base/file.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace base::file {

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

const char* kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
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
        return std::unexpected(ReadError{0, std::string("not a regular file (") + kind_of(st.st_mode) + ")"});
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

namespace {

// Where a write to `path` lands: the final target of a symbolic link (a link
// kept by a dotfile manager stays a link), else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    std::error_code ec;
    // Bounded like the system's own resolution; a loop is left to fail at open.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(target, ec); ++hops) {
        const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

std::string errno_text(int code) { return std::strerror(code); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is still the file at `name` in `dir` (a descriptor of a folder,
// or AT_FDCWD), links not followed.
bool still_named(int fd, int dir, const char* name) {
    struct stat held {}, at {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(at.st_mode) &&
           same_file(held, at);
}

enum class Lock { Held, Busy, Unavailable };

// A lock over the whole file for the open file description `fd` (F_WRLCK,
// which needs `fd` open for writing, or F_RDLCK), without waiting: Busy when
// another one holds a conflicting lock, Unavailable when the file system has
// no such locks.
Lock lock_whole(int fd, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return Lock::Held;
    return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::Unavailable;
}

// What a clean-up did with one file.
enum class Taken { Deleted, Held, Absent, Refused };

// Deletes the file `name` in `dir` when it is a regular file of this user's
// that no live writer holds (a lock can be taken on it: a read lock, which a
// writer's write lock excludes, so that a file a writer made read-only before
// its rename can go too). The lock is held through the deletion, and the name
// must still name the file locked, so a writer that has just made the file,
// or has just renamed it away, is never robbed.
Taken take_unlocked(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Taken::Absent : Taken::Refused;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Taken::Refused;
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return Taken::Refused;
    if (lock_whole(fd.get(), F_RDLCK) != Lock::Held) return Taken::Held;
    if (!still_named(fd.get(), dir, name)) return Taken::Refused;
    return ::unlinkat(dir, name, 0) == 0 ? Taken::Deleted : Taken::Refused;
}

// The part of a temporary name after the stem: "." and up to 10 digits of a
// process id, "-", 8 hex digits and ".tmp".
constexpr std::size_t kTemporaryTail = 1 + 10 + 1 + 8 + 4;
constexpr std::size_t kNameMax = 255;

std::string temporary_stem(const std::filesystem::path& target) {
    return std::string(utf8::cut(target.filename().native(), kNameMax - kTemporaryTail));
}

// A temporary name for `target` no other writer uses, with random hex digits.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
    static constexpr char hex[] = "0123456789abcdef";
    unsigned char random[4] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const unsigned long long t = static_cast<unsigned long long>(::clock());
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(t >> (8 * i));
    }
    std::string name = temporary_stem(target);
    name += '.';
    name += std::to_string(::getpid());
    name += '-';
    for (unsigned char b : random) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    name += ".tmp";
    return folder_of(target) / name;
}

// Whether `file` is a temporary name of a target whose stem is `stem`.
bool temporary_of(std::string_view file, std::string_view stem) {
    if (!file.starts_with(stem) || !file.ends_with(".tmp")) return false;
    file = file.substr(stem.size(), file.size() - stem.size() - 4);
    // ".{pid}-{8 hex digits}"
    if (file.size() < 11 || file.front() != '.' || file[file.size() - 9] != '-') return false;
    const std::string_view digits = file.substr(1, file.size() - 10), random = file.substr(file.size() - 8);
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    for (char c : random)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Gives the file `fd` the permission bits and group of what is at `target`
// now, when that is a regular file: a replaced file keeps who may read it.
// Best effort: the group only where this user may (a group of theirs), and a
// file system that keeps no modes ignores both.
void take_mode_of(int fd, const std::filesystem::path& target) {
    struct stat earlier {};
    if (::stat(target.c_str(), &earlier) != 0 || !S_ISREG(earlier.st_mode)) return;
    // The group first: changing it may clear the set-group-ID bit.
    if (::fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) != 0) {
        // EPERM: not a group of this user's; the file keeps its own.
    }
    if (::fchmod(fd, earlier.st_mode & 0777) != 0) {
        // A file system without modes.
    }
}

// Calls `each` with the descriptor of `folder` and each entry of it whose name
// `named` picks, for the clean-ups, which act on an entry relative to the
// folder they looked in. Nothing when the folder cannot be opened.
void each_named(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& named,
                const std::function<void(int dir, const std::filesystem::path& entry)>& each) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (named(it->path().filename().native())) each(dir.get(), it->path());
}

// Flushes the folder of `target` so that a rename into it survives a crash.
// Best effort: some file systems refuse to fsync a folder.
void flush_folder(const std::filesystem::path& target) {
    if (Fd dir(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
}

}  // namespace

std::expected<Fd, int> create_locked(const std::filesystem::path& path, mode_t mode) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) return std::unexpected(errno);
    switch (lock_whole(fd.get(), F_WRLCK)) {
        case Lock::Held:
            // A clean-up that took the file before the lock held has deleted
            // it by now (it deletes under its own lock): the name is free again
            // or another's, and this file is no one's.
            if (still_named(fd.get(), AT_FDCWD, path.c_str())) return fd;
            return std::unexpected(EEXIST);
        case Lock::Busy:
            // A clean-up holds it and is about to delete it.
            return std::unexpected(EEXIST);
        case Lock::Unavailable: break;
    }
    return fd;
}

std::vector<std::filesystem::path> remove_unlocked(const std::filesystem::path& folder,
                                                   const std::function<bool(std::string_view)>& named) {
    std::vector<std::filesystem::path> removed;
    each_named(folder, named, [&](int dir, const std::filesystem::path& p) {
        if (take_unlocked(dir, p.filename().c_str()) == Taken::Deleted) removed.push_back(p);
    });
    return removed;
}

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
        take_mode_of(fd.get(), target);
        if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
        flush_folder(target);
        return {};
    }
    return std::unexpected(errno_text(EEXIST));
}

namespace {

// "partial{ext}" while it is written, "kept{ext}" once a failed rename kept it;
// the extension only when it fits in a name.
std::string inner_name(const char* base, const std::filesystem::path& target) {
    const std::string ext = target.extension().native();
    return base + (ext.size() + 7 <= kNameMax ? ext : std::string());
}

}  // namespace

std::expected<Replacement, std::string> Replacement::reserve(const std::filesystem::path& path) {
    Replacement r;
    r.target_ = write_target(path);
    const std::string partial = inner_name("partial", r.target_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::filesystem::path folder = temporary_name(r.target_);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(errno_text(errno));
        }
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A clean-up may take the folder while it is still empty, and in a
        // shared folder another user may put one of theirs in its place: then
        // another name.
        struct stat st {};
        const auto give_up = [&](int error) {
            ::rmdir(folder.c_str());
            return std::unexpected(errno_text(error));
        };
        if (!dir && errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return give_up(errno);
        if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) continue;
        // Whatever the umask took away, the owner writes and searches it.
        if (::fchmod(dir.get(), 0700) != 0) return give_up(errno);
        auto made = create_locked(folder / partial, 0666);
        if (!made && made.error() != EEXIST && made.error() != ENOENT) return give_up(made.error());
        if (!made) {
            ::rmdir(folder.c_str());
            continue;
        }
        r.folder_ = folder;
        r.file_ = folder / partial;
        r.folder_fd_ = std::move(dir);
        r.file_fd_ = std::move(*made);
        return r;
    }
    return std::unexpected(errno_text(EEXIST));
}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        file_ = std::move(other.file_);
        target_ = std::move(other.target_);
        folder_fd_ = std::move(other.folder_fd_);
        file_fd_ = std::move(other.file_fd_);
    }
    return *this;
}

std::error_code Replacement::remove() {
    std::error_code ec;
    if (file_fd_) {
        // The file goes while it is locked, so no clean-up sees it unlocked first.
        const std::string name = file_.filename().native();
        if (still_named(file_fd_.get(), folder_fd_.get(), name.c_str()) &&
            ::unlinkat(folder_fd_.get(), name.c_str(), 0) != 0)
            ec = std::error_code(errno, std::generic_category());
        file_fd_.reset();
    }
    if (folder_fd_) {
        struct stat held {}, at {};
        if (::fstat(folder_fd_.get(), &held) == 0 && ::lstat(folder_.c_str(), &at) == 0 && S_ISDIR(at.st_mode) &&
            same_file(held, at) && ::rmdir(folder_.c_str()) != 0 && !ec)
            ec = std::error_code(errno, std::generic_category());
        folder_fd_.reset();
    }
    return ec;
}

std::expected<void, Replacement::Refusal> Replacement::put_in_place() {
    if (!file_fd_) return std::unexpected(Refusal{"nothing is reserved", std::nullopt});
    // What is at each name now, links not followed, against what was made.
    const auto replaced = [](const std::filesystem::path& at, int held_fd) -> std::optional<std::string> {
        struct stat now {}, held {};
        if (::lstat(at.c_str(), &now) != 0) return shown(at) + " is gone";
        if (::fstat(held_fd, &held) != 0) return shown(at) + ": " + errno_text(errno);
        if (same_file(now, held)) return std::nullopt;
        const bool same_kind = (now.st_mode & S_IFMT) == (held.st_mode & S_IFMT);
        return shown(at) + " was replaced by " + (same_kind ? "another " + std::string(kind_of(now.st_mode) + 2)
                                                                : std::string(kind_of(now.st_mode)));
    };
    auto why = replaced(folder_, folder_fd_.get());
    if (!why) why = replaced(file_, file_fd_.get());
    if (why) {
        remove();  // only what is still ours
        return std::unexpected(Refusal{*why, std::nullopt});
    }
    take_mode_of(file_fd_.get(), target_);
    const std::string name = file_.filename().native();
    if (::renameat(folder_fd_.get(), name.c_str(), AT_FDCWD, target_.c_str()) != 0) {
        Refusal refused{errno_text(errno), file_};
        // Under a name no clean-up takes, in the folder, which is this user's
        // own whatever the target's folder allows. Should even that fail, the
        // file stays under its first name, unlocked from now on.
        const std::string kept = inner_name("kept", target_);
        if (::renameat(folder_fd_.get(), name.c_str(), folder_fd_.get(), kept.c_str()) == 0)
            refused.kept = folder_ / kept;
        file_fd_.reset();
        folder_fd_.reset();
        return std::unexpected(std::move(refused));
    }
    flush_folder(target_);
    file_fd_.reset();
    remove();  // the folder, now empty
    return {};
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path) {
    const std::filesystem::path target = write_target(path);
    const std::filesystem::path folder = folder_of(target);
    const std::string stem = temporary_stem(target), partial = inner_name("partial", target);
    std::vector<std::filesystem::path> removed;
    const auto ours = [&](std::string_view name) { return temporary_of(name, stem); };
    each_named(folder, ours, [&](int dir, const std::filesystem::path& p) {
        const std::string name = p.filename().native();
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) return;
        if (S_ISREG(st.st_mode)) {
            // write_atomic's
            if (take_unlocked(dir, name.c_str()) == Taken::Deleted) removed.push_back(p);
        } else if (S_ISDIR(st.st_mode)) {
            // A Replacement's: its file, unless a live writer holds it, then the
            // folder when nothing else (a kept file) is in it.
            Fd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner) return;
            const Taken file = take_unlocked(inner.get(), partial.c_str());
            if (file != Taken::Deleted && file != Taken::Absent) return;
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(p);
            else if (file == Taken::Deleted) removed.push_back(p / partial);
        }
    });
    return removed;
}

bool has_temporary_sibling(const std::filesystem::path& path) {
    const std::filesystem::path target = write_target(path);
    const std::string stem = temporary_stem(target), legacy = target.filename().native() + ".tmp";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if ((name == legacy || temporary_of(name, stem)) &&
            it->symlink_status(ec).type() == std::filesystem::file_type::regular)
            return true;
    }
    return false;
}

}  // namespace base::file
