#include "base/replacement.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/bounded.hpp"
#include "base/lock.hpp"
#include "file_parts.hpp"

namespace base::file {

using namespace detail;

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
    if (!file_fd_ && !folder_fd_) return {};
    // The deletions wait for the storage, which may not answer (see
    // base/bounded.hpp): they are made by a child process, waited for at
    // most a while. One that is left deletes them once the storage answers,
    // with the lock still held (it shares the descriptions); should it be
    // killed first, the next export's clean-up takes them.
    const std::string name = file_.filename().native();
    const int file = file_fd_.get(), folder = folder_fd_.get();
    const char* const folder_path = folder_.c_str();
    const auto error = bounded::call([&]() -> int {
        int first = 0;
        // The file goes while it is locked, so no clean-up sees it unlocked first.
        if (file >= 0 && still_named(file, folder, name.c_str()) && ::unlinkat(folder, name.c_str(), 0) != 0)
            first = errno;
        struct stat held {}, at {};
        if (folder >= 0 && ::fstat(folder, &held) == 0 && ::lstat(folder_path, &at) == 0 && S_ISDIR(at.st_mode) &&
            same_inode(held, at) && ::rmdir(folder_path) != 0 && first == 0)
            first = errno;
        return first;
    }, {file, folder});
    file_fd_.reset();
    folder_fd_.reset();
    if (!error) return std::make_error_code(std::errc::timed_out);
    return *error == 0 ? std::error_code() : std::error_code(*error, std::generic_category());
}

std::expected<int, std::string> Replacement::open_written() {
    if (!folder_fd_) return std::unexpected(std::string("nothing is reserved"));
    const std::string name = file_.filename().native();
    struct stat at {};
    if (::fstatat(folder_fd_.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(shown(file_) + (errno == ENOENT ? " is gone" : ": " + errno_text(errno)));
    if (!S_ISREG(at.st_mode)) return std::unexpected(shown(file_) + " is " + kind_of(at.st_mode));
    if (at.st_uid != ::geteuid()) return std::unexpected(shown(file_) + " belongs to another user");
    struct stat held {};
    if (file_fd_ && ::fstat(file_fd_.get(), &held) == 0 && same_inode(held, at)) return file_fd_.get();
    // The program renamed a file of its own onto the name. Opened for writing
    // where it may be, to hold the mark of a live writer until it is in place.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd written(::openat(folder_fd_.get(), name.c_str(), O_RDWR | flags));
    if (!written && errno == EACCES) written.reset(::openat(folder_fd_.get(), name.c_str(), O_RDONLY | flags));
    if (!written) return std::unexpected(shown(file_) + ": " + errno_text(errno));
    struct stat opened {};
    if (::fstat(written.get(), &opened) != 0) return std::unexpected(shown(file_) + ": " + errno_text(errno));
    if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid())
        return std::unexpected(shown(file_) + " changed while it was opened");
    lock_mark(written.get(), F_WRLCK);  // best effort: a read-only file cannot take it
    file_fd_ = std::move(written);
    return file_fd_.get();
}

std::expected<void, Replacement::Refusal> Replacement::put_in_place() {
    if (!folder_fd_) return std::unexpected(Refusal{"nothing is reserved", std::nullopt, std::nullopt});
    if (auto written = open_written(); !written) {
        remove();  // only what is still ours; anything else at the name stays
        return std::unexpected(Refusal{written.error(), std::nullopt, std::nullopt});
    }
    const std::string name = file_.filename().native();
    // Refused with the file kept in the folder, which is this user's own
    // whatever the target's folder allows, under a name no clean-up takes.
    // Should even that rename fail, the file stays under its first name,
    // unlocked from now on.
    const auto keep = [&](std::string why) {
        Refusal refused{std::move(why), std::nullopt, std::nullopt};
        const std::string kept = inner_name("kept", target_);
        if (::renameat(folder_fd_.get(), name.c_str(), folder_fd_.get(), kept.c_str()) == 0)
            refused.kept = folder_ / kept;
        else
            refused.unkept = errno_text(errno);
        file_fd_.reset();
        folder_fd_.reset();
        return std::unexpected(std::move(refused));
    };
    // On disk before it takes the earlier file's place: a power loss after the
    // rename must not leave an empty file where the earlier one was.
    if (::fsync(file_fd_.get()) != 0) return keep(errno_text(errno));
    take_mode_of(file_fd_.get(), target_);
    // Only a regular file is replaced (or a link, which the rename replaces,
    // to one): a FIFO, a device or a link to a folder made at the target
    // meanwhile is someone's, and a link loop is not "nothing there". A
    // folder itself the rename refuses.
    struct stat now {};
    if (::lstat(target_.c_str(), &now) == 0) {
        struct stat followed {};
        if (S_ISLNK(now.st_mode) && ::stat(target_.c_str(), &followed) != 0)
            return keep(shown(target_) + " is now a symbolic link that leads nowhere: " + errno_text(errno));
        const mode_t mode = S_ISLNK(now.st_mode) ? followed.st_mode : now.st_mode;
        if (!S_ISREG(mode) && !S_ISDIR(now.st_mode))
            return keep(shown(target_) + " is now " + kind_of(mode) + ", which is never replaced");
    } else if (errno != ENOENT) {
        return keep(shown(target_) + ": " + errno_text(errno));
    }
    if (::renameat(folder_fd_.get(), name.c_str(), AT_FDCWD, target_.c_str()) != 0) return keep(errno_text(errno));
    flush_folder(target_);
    file_fd_.reset();
    remove();  // the folder, now empty
    return {};
}

}  // namespace base::file
