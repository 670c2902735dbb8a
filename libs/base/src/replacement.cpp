#include "base/replacement.hpp"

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

std::expected<void, Replacement::Refusal> Replacement::put_in_place() {
    if (!file_fd_) return std::unexpected(Refusal{"nothing is reserved", std::nullopt});
    // What is at each name now, links not followed, against what was made.
    const auto replaced = [](const std::filesystem::path& at, int held_fd) -> std::optional<std::string> {
        struct stat now {}, held {};
        if (::lstat(at.c_str(), &now) != 0) return shown(at) + " is gone";
        if (::fstat(held_fd, &held) != 0) return shown(at) + ": " + errno_text(errno);
        if (same_inode(now, held)) return std::nullopt;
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

}  // namespace base::file
