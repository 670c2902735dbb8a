#include "base/lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "file_parts.hpp"

namespace base::file {

namespace detail {

// Whether `fd` is still the file at `name` in `dir` (a descriptor of a folder,
// or AT_FDCWD), links not followed.
bool still_named(int fd, int dir, const char* name) {
    struct stat held {}, at {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(at.st_mode) &&
           same_inode(held, at);
}

// The mark of a live writer on the open file description `fd` (F_WRLCK,
// which needs `fd` open for writing, or F_RDLCK), without waiting: Busy when
// another one holds a conflicting lock, Unavailable when the file system has
// no such locks.
Lock lock_mark(int fd, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = kMarkByte;
    l.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return Lock::Held;
    return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::Unavailable;
}

// Deletes the file `name` in `dir` when it is a regular file shown as
// `owner`'s that no live writer holds (a lock can be taken on it: a read lock,
// which a writer's write lock excludes, so that a file a writer made
// read-only before its rename can go too). The lock is held through the
// deletion, and the name must still name the file locked, so a writer that
// has just made the file, or has just renamed it away, is never robbed.
Taken take_unlocked(int dir, const char* name, uid_t owner) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Taken::Absent : Taken::Refused;
    if (!S_ISREG(st.st_mode) || st.st_uid != owner) return Taken::Refused;
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return Taken::Refused;
    if (lock_mark(fd.get(), F_RDLCK) != Lock::Held) return Taken::Held;
    if (!still_named(fd.get(), dir, name)) return Taken::Refused;
    return ::unlinkat(dir, name, 0) == 0 ? Taken::Deleted : Taken::Refused;
}

// The part of a temporary name after the stem: "." and up to 10 digits of a
// process id, "-", 8 hex digits and ".tmp".
constexpr std::size_t kTemporaryTail = 1 + 10 + 1 + 8 + 4;

std::string_view temporary_stem(std::string_view target_name) noexcept {
    return utf8::cut(target_name, kNameMax - kTemporaryTail);
}

bool copy_text(char* out, std::size_t cap, std::string_view text) noexcept {
    if (text.size() >= cap) return false;
    __builtin_memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

void temporary_name(std::string_view stem, pid_t pid, const unsigned char (&random)[4], char* out) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t n = 0;
    for (char c : stem) out[n++] = c;
    out[n++] = '.';
    char digits[12];
    std::size_t d = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) out[n++] = digits[--d];
    out[n++] = '-';
    for (unsigned char b : random) {
        out[n++] = hex[b >> 4];
        out[n++] = hex[b & 15];
    }
    for (char c : std::string_view(".tmp")) out[n++] = c;
    out[n] = '\0';
}

// A temporary name for `target` no other writer uses, with random hex digits.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
    unsigned char random[4] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const unsigned long long t = static_cast<unsigned long long>(::clock());
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(t >> (8 * i));
    }
    char name[kNameMax + 1];
    temporary_name(temporary_stem(target.filename().native()), ::getpid(), random, name);
    // A bare name stays bare: "./" would reach the programs and the log.
    return target.parent_path() / name;
}

// Whether `file` is a temporary name of a target whose stem is `stem`.
bool temporary_of(std::string_view file, std::string_view stem) noexcept {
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

bool each_entry(int dir, void (*each)(void* context, const char* name), void* context) noexcept {
    // A descriptor of its own: the listing's offset is its open file's.
    Fd list(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!list) return false;
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, list.get(), buffer, sizeof buffer);
        if (got <= 0) return got == 0;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: ino, off, reclen, type, name.
            unsigned short length;
            __builtin_memcpy(&length, buffer + at + 16, sizeof length);
            const char* name = buffer + at + 19;
            if (std::string_view(name) != "." && std::string_view(name) != "..") each(context, name);
            at += length;
        }
    }
}

bool empty_folder(int dir) noexcept {
    bool any = false;
    const bool listed = each_entry(dir, [](void* c, const char*) { *static_cast<bool*>(c) = true; }, &any);
    return listed && !any;
}

void remove_stale_in(int dir, std::string_view stem, const char* partial, uid_t owner,
                     void (*removed)(void* context, const char* name, bool whole), void* context) noexcept {
    struct Walk {
        int dir;
        std::string_view stem;
        const char* partial;
        uid_t owner;
        void (*removed)(void*, const char*, bool);
        void* context;
    } walk{dir, stem, partial, owner, removed, context};
    each_entry(
        dir,
        [](void* c, const char* name) {
            const Walk& w = *static_cast<const Walk*>(c);
            if (!temporary_of(name, w.stem)) return;
            struct stat st {};
            if (::fstatat(w.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != w.owner) return;
            if (S_ISREG(st.st_mode)) {
                // write_atomic's
                if (take_unlocked(w.dir, name, w.owner) == Taken::Deleted) w.removed(w.context, name, true);
            } else if (S_ISDIR(st.st_mode)) {
                // A Replacement's: its file, unless a live writer holds it, then
                // the folder when nothing else (a kept file) is in it.
                Fd inner(::openat(w.dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner) return;
                const Taken file = take_unlocked(inner.get(), w.partial, w.owner);
                if (file != Taken::Deleted && file != Taken::Absent) return;
                if (::unlinkat(w.dir, name, AT_REMOVEDIR) == 0) w.removed(w.context, name, true);
                else if (file == Taken::Deleted) w.removed(w.context, name, false);
            }
        },
        &walk);
}

void inner_name(const char* base, std::string_view target_name, char* out) noexcept {
    const auto dot = target_name.rfind('.');
    // As std::filesystem takes an extension: not a leading dot, not "." or "..".
    std::string_view ext;
    if (dot != std::string_view::npos && dot > 0 && target_name != "..") ext = target_name.substr(dot);
    const std::string_view head(base);
    if (head.size() + ext.size() > kNameMax) ext = {};
    std::size_t n = 0;
    for (char c : head) out[n++] = c;
    for (char c : ext) out[n++] = c;
    out[n] = '\0';
}

// "partial{ext}" while it is written, "kept{ext}" once a failed rename kept it;
// the extension only when it fits in a name.
std::string inner_name(const char* base, const std::filesystem::path& target) {
    char name[kNameMax + 1];
    inner_name(base, target.filename().native(), name);
    return name;
}

}  // namespace detail

using namespace detail;

namespace detail {

std::expected<Fd, int> create_locked_at(int dir, const char* name, mode_t mode) noexcept {
    Fd fd(::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) return std::unexpected(errno);
    switch (lock_mark(fd.get(), F_WRLCK)) {
        case Lock::Held:
            // A clean-up that took the file before the lock held has deleted
            // it by now (it deletes under its own lock): the name is free again
            // or another's, and this file is no one's.
            if (still_named(fd.get(), dir, name)) return fd;
            return std::unexpected(EEXIST);
        case Lock::Busy:
            // A clean-up holds it and is about to delete it.
            return std::unexpected(EEXIST);
        case Lock::Unavailable: break;
    }
    return fd;
}

}  // namespace detail

std::expected<Fd, int> create_locked(const std::filesystem::path& path, mode_t mode) {
    return create_locked_at(AT_FDCWD, path.c_str(), mode);
}

std::vector<std::filesystem::path> remove_unlocked(const std::filesystem::path& folder,
                                                   const std::function<bool(std::string_view)>& named) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    struct Walk {
        int dir;
        const std::filesystem::path& folder;
        const std::function<bool(std::string_view)>& named;
        std::vector<std::filesystem::path> removed;
    } walk{dir.get(), folder, named, {}};
    each_entry(
        dir.get(),
        [](void* c, const char* name) {
            auto& w = *static_cast<Walk*>(c);
            if (w.named(name) && take_unlocked(w.dir, name, ::geteuid()) == Taken::Deleted)
                w.removed.push_back(w.folder / name);
        },
        &walk);
    return std::move(walk.removed);
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path) {
    const std::filesystem::path target = write_target(path);
    const std::filesystem::path folder = folder_of(target);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    struct Found {
        const std::filesystem::path& folder;
        const std::string partial;
        std::vector<std::filesystem::path> removed;
    } found{folder, inner_name("partial", target), {}};
    remove_stale_in(
        dir.get(), temporary_stem(target.filename().native()), found.partial.c_str(), ::geteuid(),
        [](void* c, const char* name, bool whole) {
            auto& f = *static_cast<Found*>(c);
            // As the folder was named: a bare name's stays bare.
            const std::filesystem::path entry = f.folder == "." ? std::filesystem::path(name) : f.folder / name;
            f.removed.push_back(whole ? entry : entry / f.partial);
        },
        &found);
    return std::move(found.removed);
}

bool has_temporary_sibling(const std::filesystem::path& path) {
    const std::filesystem::path target = write_target(path);
    const std::string target_name = target.filename().native();
    const std::string_view stem = temporary_stem(target_name);
    const std::string legacy = target_name + ".tmp";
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
