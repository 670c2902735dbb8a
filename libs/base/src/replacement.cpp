#include "base/replacement.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

#include "base/bounded.hpp"
#include "base/lock.hpp"
#include "file_parts.hpp"

namespace base::file {

using namespace detail;

namespace {

// Removes the folder `name` in `dir` while that name still leads to the
// folder `held` (links not followed): false when it no longer does, and the
// folder, moved by someone, stays. An error other than that is in `error`.
// One removed already (by another run's clean-up, once the file was let go
// of) is gone as this would have it.
bool remove_folder(int dir, const char* name, int held, int& error) noexcept {
    struct stat mine {}, at {};
    if (::fstat(held, &mine) != 0) {
        error = errno;
        return true;
    }
    if (::fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(at.st_mode) || !same_inode(mine, at))
        return mine.st_nlink == 0;
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) error = errno;
    return true;
}

// What a FUSE file system built on the FUSE library's path calls (sshfs,
// bindfs, a FUSE FAT) and NFS show, for a while, in place of a file unlinked
// while open: it goes once the server has heard of the file's last close.
bool hidden_for_a_close(const char* name) noexcept {
    const std::string_view n(name);
    return n.starts_with(".fuse_hidden") || n.starts_with(".nfs");
}

// Lists what `folder` holds into `r` (how many, the first names); whether
// all of it is hidden_for_a_close (or it holds nothing any more: what was
// there went between the removal and the look).
bool list_left(int folder, Replacement::Removed& r) noexcept {
    struct Seen {
        Replacement::Removed* r;
        bool hidden = true;
    } seen{&r};
    r.left = 0;
    each_entry(
        folder,
        [](void* c, const char* name) {
            auto& s = *static_cast<Seen*>(c);
            if (s.r->left < static_cast<std::uint32_t>(Replacement::kLeftNamed))
                copy_text(s.r->left_names[s.r->left], Replacement::kNameBytes, name);
            ++s.r->left;
            s.hidden = s.hidden && hidden_for_a_close(name);
        },
        &seen);
    return seen.hidden;
}

struct timespec monotonic_now() noexcept {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool before(const struct timespec& a, const struct timespec& b) noexcept {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// remove_folder, tried again for a while (kHiddenWait) while the folder
// holds only what a share shows for a file whose last close it has not heard
// of yet. What stays, and why, into `r`.
void remove_folder_step(const Replacement::Held& held, Replacement::Removed& r) noexcept {
    struct timespec until = monotonic_now();
    const auto wait = Replacement::kHiddenWait;
    until.tv_sec += static_cast<time_t>(wait.count() / 1000);
    until.tv_nsec += static_cast<long>((wait.count() % 1000) * 1'000'000);
    if (until.tv_nsec >= 1'000'000'000) until.tv_sec += 1, until.tv_nsec -= 1'000'000'000;
    for (;;) {
        int error = 0;
        if (!remove_folder(held.target_folder, held.folder_name, held.folder, error)) {
            r.moved = true;
            return;
        }
        if (error == 0) {
            r.left = 0;
            return;
        }
        const bool hidden = list_left(held.folder, r);
        if (!hidden || !before(monotonic_now(), until)) {
            if (r.error == 0) r.error = error;
            return;
        }
        const struct timespec step {0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
}

// Lets go of the file: its holder's end waited for, or this process's own
// descriptor of it closed.
void let_go_of(const Replacement::Held& held) noexcept {
    if (held.lock < 0) return;
    if (held.held_apart) bounded::let_go(held.lock);
    else ::close(held.lock);
}

}  // namespace

std::expected<Replacement::Plan, std::string> Replacement::plan(const std::filesystem::path& path, Looks looks,
                                                                const std::filesystem::path& holder) {
    Plan p;
    if (!copy_text(p.path, sizeof p.path, path.native()) || !copy_text(p.holder, sizeof p.holder, holder.native()))
        return std::unexpected(errno_text(ENAMETOOLONG));
    p.pid = ::getpid();
    if (::getrandom(p.random, sizeof p.random, 0) != static_cast<ssize_t>(sizeof p.random)) {
        const unsigned long long t = static_cast<unsigned long long>(::clock()) ^ static_cast<unsigned long long>(::time(nullptr));
        for (std::size_t i = 0; i < sizeof p.random; ++i)
            p.random[i / 4][i % 4] = static_cast<unsigned char>((t >> (8 * (i % 8))) + i * 37);
    }
    p.looks = looks;
    return p;
}

bool Replacement::target_step(const Plan& plan, Reserved& out, int (&fds)[3]) noexcept {
    fds[0] = fds[1] = fds[2] = -1;
    const Walked walked = walk(AT_FDCWD, plan.path, ::geteuid(), out.target, sizeof out.target, plan.looks.fstat);
    out.error = walked.error;
    switch (walked.how) {
        case Walked::How::Done: break;
        case Walked::How::TooLong: out.failed = Reserved::Step::TooLong; return false;
        case Walked::How::Foreign:
            out.failed = Reserved::Step::ForeignLink;
            out.owner = walked.owner;
            return false;
        case Walked::How::Failed: out.failed = Reserved::Step::TargetFolder; return false;
    }
    // Open to be listed and flushed: through the folder reached, never by
    // its path again, which a link put on the way meanwhile would redirect.
    const Fd reached(walked.folder);
    fds[0] = ::openat(reached.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds[0] >= 0) return true;
    out.failed = Reserved::Step::TargetFolder;
    out.error = errno;
    return false;
}

namespace {

using Step = Replacement::Reserved::Step;

// How one try at a name went: this run's, another name to try, or a failure
// (in the Reserved) that every name would meet.
enum class Try : std::uint8_t { Made, Next, Failed };

Try failed(Replacement::Reserved& out, Step step, int error) noexcept {
    out.failed = step;
    out.error = error;
    return Try::Failed;
}

// A failure once the folder `name` is made and held (`dir`): the folder is
// taken away again while its name still leads to it.
Try give_up(int parent, const char* name, int dir, Replacement::Reserved& out, Step step, int error) noexcept {
    int ignored = 0;
    remove_folder(parent, name, dir, ignored);
    return failed(out, step, error);
}

// Makes the folder `name` in `parent` and holds it (`dir`, shown as `held`):
// it is this run's when its own mkdir made it, its name still led to it once
// opened, and it was empty then.
Try take_folder(int parent, const char* name, const Looks& looks, Fd& dir, struct stat& held,
                Replacement::Reserved& out) noexcept {
    // Only a name that is taken is tried again: any other refusal would
    // come again for every name.
    if (::mkdirat(parent, name, 0700) != 0) return errno == EEXIST ? Try::Next : failed(out, Step::MakeFolder, errno);
    dir.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int error = errno;
        // A clean-up took it while it was empty, or another user put
        // something else at the name: another name.
        if (error == ENOENT || error == ELOOP || error == ENOTDIR) return Try::Next;
        ::unlinkat(parent, name, AT_REMOVEDIR);
        return failed(out, Step::TakeFolder, error);
    }
    struct stat at {};
    if (looks.fstat(dir.get(), &held) != 0) return give_up(parent, name, dir.get(), out, Step::TakeFolder, errno);
    if (looks.fstatat(parent, name, &at, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(at.st_mode) || !same_inode(held, at))
        return Try::Next;  // the name leads elsewhere now: what was opened is not to be removed by it
    // A folder just made is empty. One with something in it was put at the
    // name between the mkdir and the open (a folder of this user's own
    // renamed there): not this run's to change or remove.
    return empty_folder(dir.get()) ? Try::Made : Try::Next;
}

// Whatever the umask took away, only the owner may enter the folder, where
// the file system keeps modes at all: whether it could be made so.
bool make_private(int dir, const struct stat& held, const Looks& looks) noexcept {
    if ((held.st_mode & 077) == 0) return true;
    struct stat now {};
    return looks.fchmod(dir, 0700) == 0 && looks.fstat(dir, &now) == 0 && (now.st_mode & 077) == 0;
}

// Makes the file, locked, in the folder held (`dir`, shown as `held`): it is
// this run's when the file system shows it with the folder's owner, as it
// shows a file made in a folder made.
Try make_file(int parent, int dir, const struct stat& held, const Looks& looks, Replacement::Reserved& out,
              Fd& file) noexcept {
    auto made = create_locked_at(dir, out.file, 0666);
    if (!made) {
        // In a folder just made, a name taken means another's hand in it.
        if (made.error() != EEXIST && made.error() != ENOENT)
            return give_up(parent, out.folder, dir, out, Step::MakeFile, made.error());
        int ignored = 0;
        remove_folder(parent, out.folder, dir, ignored);
        return Try::Next;
    }
    struct stat shown {};
    if (looks.fstat(made->get(), &shown) != 0) {
        const int error = errno;
        ::unlinkat(dir, out.file, 0);
        return give_up(parent, out.folder, dir, out, Step::MakeFile, error);
    }
    if (shown.st_uid != held.st_uid) {
        // Another user's folder, put at the name between the mkdir and the
        // open, or a file system that shows a folder and the file made in it
        // with two owners: neither is this run's to use or to remove, and
        // trying again changes nothing.
        ::unlinkat(dir, out.file, 0);
        out.owner = held.st_uid;
        return failed(out, Step::Foreign, 0);
    }
    out.owner = shown.st_uid;
    out.file_dev = shown.st_dev;
    out.file_ino = shown.st_ino;
    file = std::move(*made);
    return Try::Made;
}

// Hands what was made to `fds`: the folder, and the lock, held apart where
// the plan's holder starts, by this process otherwise.
void keep(const Replacement::Plan& plan, Replacement::Reserved& out, int (&fds)[3], Fd& dir, Fd& file) noexcept {
    out.failed = Step::Done;
    out.error = 0;
    fds[1] = dir.release();
    const bool named = plan.holder[0] != '\0';
    const int holder = named ? bounded::hold_open(plan.holder, file.get()) : -1;
    if (named && holder < 0) out.holder_error = errno;
    out.held_apart = holder >= 0;
    fds[2] = out.held_apart ? holder : file.release();
}

}  // namespace

void Replacement::reserve_step(const Plan& plan, Reserved& out, int (&fds)[3]) noexcept {
    fds[1] = fds[2] = -1;
    const int parent = fds[0];
    const std::string_view target_name = out.name();
    inner_name("partial", target_name, out.file);
    const std::string_view stem = temporary_stem(target_name);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        temporary_name(stem, plan.pid, plan.random[attempt], out.folder);
        Fd dir, file;
        struct stat held {};
        Try tried = take_folder(parent, out.folder, plan.looks, dir, held, out);
        if (tried == Try::Made) {
            out.private_folder = make_private(dir.get(), held, plan.looks);
            tried = make_file(parent, dir.get(), held, plan.looks, out, file);
        }
        if (tried == Try::Failed) return;
        if (tried == Try::Made) return keep(plan, out, fds, dir, file);
    }
    failed(out, Step::NoName, EEXIST);
}

void Replacement::remove_stale_step(Reserved& made, int target_folder) noexcept {
    remove_stale_in(
        target_folder, temporary_stem(made.name()), made.file, made.owner,
        [](void* c, const char* name, bool whole) {
            auto& r = *static_cast<Reserved*>(c);
            // This run's own folder is locked: never taken.
            if (r.stale < static_cast<std::uint32_t>(kStaleNamed)) {
                copy_text(r.stale_names[r.stale], kNameBytes, name);
                r.stale_whole[r.stale] = whole;
            }
            ++r.stale;
        },
        &made);
}

void Replacement::start_step(const Plan& plan, Reserved& out, int (&fds)[3]) noexcept {
    reserve_step(plan, out, fds);
    // What runs killed earlier left, taken as the file system shows this
    // user, which the folder just made tells.
    if (out.failed == Reserved::Step::Done) remove_stale_step(out, fds[0]);
}

bool Replacement::hand_over(const bounded::Channel& channel, const void* answer, std::size_t size,
                            const Reserved& made, int (&fds)[3]) noexcept {
    if (!channel.cancelled() && channel.reply(answer, size, fds, 3) && channel.acknowledged()) return true;
    // Unwanted: cancelled, or the program is gone or dropped the answer.
    remove_step(held(made, fds));
    return false;
}

const char* Replacement::Reserved::name() const noexcept { return last_part(target); }

std::string Replacement::Reserved::text() const {
    if (failed == Step::ForeignLink)
        return shown(target) + " is a symbolic link of another user's (user " + std::to_string(owner) +
               "): it is not followed";
    if (failed == Step::Foreign)
        return std::string("the folder made as ") + folder + " shows another owner (user " + std::to_string(owner) +
               ") than the file made in it: someone else's folder may be at its name";
    return errno_text(error);
}

std::expected<Replacement, std::string> Replacement::adopt(const Reserved& made, std::vector<Fd> fds, Looks looks) {
    if (made.failed != Reserved::Step::Done) return std::unexpected(made.text());
    if (fds.size() != 3 || !fds[0] || !fds[1] || !fds[2]) return std::unexpected(std::string("the start lost its files"));
    Replacement r;
    r.target_ = made.target;
    r.folder_ = folder_of(r.target_) / made.folder;
    if (!r.target_.has_parent_path()) r.folder_ = made.folder;  // a bare name stays bare
    r.file_ = r.folder_ / made.file;
    r.folder_name_ = made.folder;
    r.file_name_ = made.file;
    r.target_name_ = r.target_.filename().native();
    r.target_folder_fd_ = std::move(fds[0]);
    r.folder_fd_ = std::move(fds[1]);
    r.lock_ = std::move(fds[2]);
    r.held_apart_ = made.held_apart;
    r.file_dev_ = made.file_dev;
    r.file_ino_ = made.file_ino;
    r.owner_ = made.owner;
    r.private_ = made.private_folder;
    r.looks_ = looks;
    return r;
}

std::expected<Replacement, std::string> Replacement::reserve(const std::filesystem::path& path, Looks looks,
                                                             const std::filesystem::path& holder) {
    auto p = plan(path, looks, holder);
    if (!p) return std::unexpected(p.error());
    Reserved made;
    int fds[3] = {-1, -1, -1};
    if (target_step(*p, made, fds)) start_step(*p, made, fds);
    std::vector<Fd> held;
    for (const int fd : fds) held.emplace_back(fd);
    return adopt(made, std::move(held), looks);
}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        file_ = std::move(other.file_);
        target_ = std::move(other.target_);
        folder_name_ = std::move(other.folder_name_);
        file_name_ = std::move(other.file_name_);
        target_name_ = std::move(other.target_name_);
        target_folder_fd_ = std::move(other.target_folder_fd_);
        folder_fd_ = std::move(other.folder_fd_);
        lock_ = std::move(other.lock_);
        held_apart_ = other.held_apart_;
        removing_ = std::move(other.removing_);
        other.removing_.reset();
        unstarted_ = std::move(other.unstarted_);
        file_dev_ = other.file_dev_;
        file_ino_ = other.file_ino_;
        owner_ = other.owner_;
        private_ = other.private_;
        looks_ = other.looks_;
    }
    return *this;
}

std::vector<int> Replacement::descriptors() const {
    std::vector<int> fds;
    for (const Fd* fd : {&target_folder_fd_, &folder_fd_, &lock_})
        if (*fd) fds.push_back(fd->get());
    return fds;
}

namespace {

// Where the folder held as `fd` is now, by the kernel's name for the open
// folder (no call on its storage); `named` when there is none.
std::filesystem::path where_now(int fd, const std::filesystem::path& named) {
    if (fd < 0) return named;
    std::error_code ec;
    auto now = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? named : now;
}

}  // namespace

std::filesystem::path Replacement::folder_now() const { return where_now(folder_fd_.get(), folder_); }

Replacement::Held Replacement::held() const {
    Held h;
    h.target_folder = target_folder_fd_.get();
    h.folder = folder_fd_.get();
    h.lock = lock_.get();
    h.held_apart = held_apart_;
    copy_text(h.folder_name, sizeof h.folder_name, folder_name_);
    copy_text(h.file_name, sizeof h.file_name, file_name_);
    copy_text(h.target_name, sizeof h.target_name, target_name_);
    h.file_dev = file_dev_;
    h.file_ino = file_ino_;
    h.owner = owner_;
    h.looks = looks_;
    return h;
}

Replacement::Held Replacement::held(const Reserved& made, const int (&fds)[3]) noexcept {
    Held h;
    h.target_folder = fds[0];
    h.folder = fds[1];
    h.lock = fds[2];
    h.held_apart = made.held_apart;
    copy_text(h.folder_name, sizeof h.folder_name, made.folder);
    copy_text(h.file_name, sizeof h.file_name, made.file);
    copy_text(h.target_name, sizeof h.target_name, made.name());
    h.file_dev = made.file_dev;
    h.file_ino = made.file_ino;
    h.owner = made.owner;
    return h;
}

Replacement::Removed Replacement::remove_step(const Held& held) noexcept {
    Removed r;
    // Let go of first: a file unlinked while open stays hidden on a share.
    // Another run's clean-up may take it from here on, as this would.
    let_go_of(held);
    // Only the file at the name that is this run's.
    struct stat at {};
    if (held.folder >= 0 && ::fstatat(held.folder, held.file_name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(at.st_mode) && at.st_dev == held.file_dev && at.st_ino == held.file_ino &&
        ::unlinkat(held.folder, held.file_name, 0) != 0) {
        r.error = errno;
        r.file_stays = true;
        return r;  // the folder cannot go with the file in it
    }
    if (held.folder >= 0 && held.target_folder >= 0) remove_folder_step(held, r);
    return r;
}

std::string Replacement::Removal::text() const {
    if (!unstarted.empty())
        return shown(file) + " stays: cannot start a helper process: " + unstarted + "; the next export to " +
               shown(target) + " deletes it";
    if (!answered) return shown(file) + ": the storage did not answer within 1 s; it is deleted when it answers";
    if (file_stays) return shown(file) + " stays: " + errno_text(error);
    if (moved_to)
        return "the folder " + shown(folder) + " was moved by someone else and stays, emptied, as " + shown(*moved_to);
    if (error == 0) return {};
    std::string text = "the folder " + shown(folder) + " stays";
    for (std::size_t i = 0; i < left.size(); ++i) text += (i == 0 ? ", holding " : ", ") + shown(left[i]);
    if (left_more > 0) text += " and " + std::to_string(left_more) + " more";
    return text + ": " + errno_text(error);
}

Replacement::Removal Replacement::removal_of(const Removed& r) const {
    return removal_of(r, folder_, file_, folder_fd_.get());
}

Replacement::Removal Replacement::removal_of(const Removed& r, const std::filesystem::path& folder,
                                             const std::filesystem::path& file, int folder_fd) {
    Removal removal;
    removal.file = file;
    removal.folder = folder;
    removal.error = r.error;
    removal.file_stays = r.file_stays;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(r.left, kLeftNamed); ++i)
        removal.left.emplace_back(r.left_names[i]);
    removal.left_more = r.left - static_cast<std::uint32_t>(removal.left.size());
    if (r.moved) removal.moved_to = where_now(folder_fd, folder);
    return removal;
}

void Replacement::begin_remove() {
    if (!folder_fd_ || removing_ || !unstarted_.empty()) return;
    // The deletions wait for the storage, which may not answer (see
    // base/bounded.hpp): a helper makes them.
    const Held h = held();
    auto helper = start_helper([&](const bounded::Channel& channel) {
        const Removed r = remove_step(h);
        channel.reply(&r, sizeof r);
    });
    if (helper) removing_.emplace(std::move(*helper));
    else unstarted_ = helper.error();
}

std::optional<Replacement::Removal> Replacement::removed(std::chrono::milliseconds limit) {
    if (!folder_fd_) return Removal{};
    Removal removal;
    removal.file = file_;
    removal.folder = folder_;
    removal.target = target_;
    removal.answered = false;
    removal.unstarted = unstarted_;
    if (removing_) {
        bounded::Helper& helper = *removing_;
        const auto state = limit.count() > 0 ? helper.wait(limit) : helper.poll();
        if (state == bounded::Helper::State::Working) return std::nullopt;
        const auto reply = state == bounded::Helper::State::Replied ? helper.reply() : bounded::Helper::Reply{};
        Removed r;
        if (reply.data.size() == sizeof r) {
            __builtin_memcpy(&r, reply.data.data(), sizeof r);
            removal = removal_of(r);
        }
    }
    release();
    return removal;
}

Replacement::Removal Replacement::remove() {
    begin_remove();
    if (auto done = removed(bounded::kCallLimit)) return *done;
    // Left to finish once the storage answers.
    Removal removal;
    removal.file = file_;
    removal.folder = folder_;
    removal.answered = false;
    release();
    return removal;
}

void Replacement::release() {
    removing_.reset();
    unstarted_.clear();
    lock_.reset();
    folder_fd_.reset();
    target_folder_fd_.reset();
}

Replacement::Written Replacement::written_step(const Held& held, int& fd) noexcept {
    Written w;
    const auto failed = [&](Written::Kind kind) {
        w.kind = kind;
        w.error = errno;
        return w;
    };
    struct stat at {};
    if (held.looks.fstatat(held.folder, held.file_name, &at, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno == ENOENT ? Written::Kind::Gone : Written::Kind::Failed);
    if (!S_ISREG(at.st_mode)) {
        w.kind = Written::Kind::NotAFile;
        w.mode = at.st_mode;
        return w;
    }
    if (at.st_uid != held.owner) {
        w.kind = Written::Kind::Foreign;
        return w;
    }
    // Opened for writing where it may be, to be flushed and to hold the mark
    // of a live writer until it is in place.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd written(::openat(held.folder, held.file_name, O_RDWR | flags));
    if (!written && errno == EACCES) written.reset(::openat(held.folder, held.file_name, O_RDONLY | flags));
    if (!written) return failed(Written::Kind::Failed);
    struct stat opened {};
    if (held.looks.fstat(written.get(), &opened) != 0) return failed(Written::Kind::Failed);
    if (!S_ISREG(opened.st_mode) || opened.st_uid != held.owner || !same_inode(opened, at)) {
        w.kind = Written::Kind::Changed;
        return w;
    }
    // The one made is locked already; one the program renamed onto the name
    // takes the mark now (best effort: a read-only file cannot).
    const bool made = opened.st_dev == held.file_dev && opened.st_ino == held.file_ino;
    if (!made) lock_mark(written.get(), F_WRLCK);
    fd = written.release();
    w.kind = made ? Written::Kind::Made : Written::Kind::Renamed;
    return w;
}

std::string Replacement::text(const Written& w) const {
    const std::string at = shown(file_);
    switch (w.kind) {
        case Written::Kind::Made:
        case Written::Kind::Renamed: return {};
        case Written::Kind::Gone: return at + " is gone";
        case Written::Kind::NotAFile: return at + " is " + kind_of(w.mode);
        case Written::Kind::Foreign: return at + " belongs to another user";
        case Written::Kind::Changed: return at + " changed while it was opened";
        case Written::Kind::Failed: break;
    }
    return at + ": " + errno_text(w.error);
}

Replacement::Placed Replacement::place_step(const Held& held, int written, const bounded::Channel* wanted) noexcept {
    Placed p;
    const auto cancelled = [&] {
        if (wanted == nullptr || !wanted->cancelled()) return false;
        p.kind = Placed::Kind::Cancelled;
        return true;
    };
    if (cancelled()) return p;
    const int dir = held.folder, into = held.target_folder;
    const char* name = held.file_name;
    const char* target = held.target_name;
    // Refused with the file kept in the folder, which is this user's own
    // whatever the target's folder allows, under a name no clean-up takes.
    // Should even that rename fail, the file stays under its first name.
    const auto keep = [&](Placed::Kind why, int error) {
        p.kind = why;
        p.error = error;
        char kept[kNameBytes];
        inner_name("kept", target, kept);
        if (::renameat(dir, name, dir, kept) == 0) p.kept = true;
        else p.kept_error = errno;
        return p;
    };
    // On disk before it takes the earlier file's place: a power loss after the
    // rename must not leave an empty file where the earlier one was.
    if (held.looks.fsync(written) != 0) return keep(Placed::Kind::Flush, errno);
    take_mode_of(written, into, target);
    // Only a regular file is replaced (or a link, which the rename replaces,
    // to one): a FIFO, a device or a link to a folder made at the target
    // meanwhile is someone's, and a link loop is not "nothing there". A
    // folder itself the rename refuses.
    struct stat now {};
    if (::fstatat(into, target, &now, AT_SYMLINK_NOFOLLOW) == 0) {
        struct stat followed {};
        if (S_ISLNK(now.st_mode) && ::fstatat(into, target, &followed, 0) != 0)
            return keep(Placed::Kind::Dangling, errno);
        p.mode = S_ISLNK(now.st_mode) ? followed.st_mode : now.st_mode;
        if (!S_ISREG(p.mode) && !S_ISDIR(now.st_mode)) return keep(Placed::Kind::Never, 0);
    } else if (errno != ENOENT) {
        return keep(Placed::Kind::Look, errno);
    }
    // The flush and the looks above may have waited long on a storage that
    // stopped answering: a cancel that came meanwhile is heeded up to here.
    if (cancelled()) return p;
    if (::renameat(dir, name, into, target) != 0) return keep(Placed::Kind::Rename, errno);
    held.looks.fsync(into);  // so that the rename survives a crash; some file systems refuse
    p.kind = Placed::Kind::Placed;
    return p;
}

Replacement::Concluded Replacement::conclude_step(const Held& held, Judge judge, void* context,
                                                  const bounded::Channel* wanted) noexcept {
    Concluded c;
    int fd = -1;
    c.written = written_step(held, fd);
    // What is at the name goes if it is not put in place: the file found.
    Held at = held;
    if (struct stat st {}; c.written.ok() && ::fstat(fd, &st) == 0) {
        at.file_dev = st.st_dev;
        at.file_ino = st.st_ino;
    }
    c.whole = c.written.ok() && judge(fd, context);
    if (c.whole) {
        c.placing = true;
        c.placed = place_step(held, fd, wanted);
    }
    // Its own descriptor goes first, before any deletion.
    if (fd >= 0) ::close(fd);
    const bool refused = c.placing && c.placed.kind != Placed::Kind::Placed && c.placed.kind != Placed::Kind::Cancelled;
    if (refused) return c;  // kept where it is, with its folder
    c.deleted = !c.placing || c.placed.kind == Placed::Kind::Cancelled;
    // In place, the name is empty: the folder goes once the file is let go of.
    c.removed = remove_step(at);
    return c;
}

std::optional<Replacement::Refusal> Replacement::refusal(const Placed& p) const {
    if (p.kind == Placed::Kind::Placed || p.kind == Placed::Kind::Cancelled) return std::nullopt;
    Refusal r;
    const std::string at = shown(target_);
    switch (p.kind) {
        case Placed::Kind::Dangling:
            r.message = at + " is now a symbolic link that leads nowhere: " + errno_text(p.error);
            break;
        case Placed::Kind::Never: r.message = at + " is now " + kind_of(p.mode) + ", which is never replaced"; break;
        case Placed::Kind::Look: r.message = at + ": " + errno_text(p.error); break;
        default: r.message = errno_text(p.error); break;
    }
    if (p.kept) r.kept = folder_ / inner_name("kept", target_);
    else r.unkept = errno_text(p.kept_error);
    return r;
}

std::expected<std::optional<std::string>, Replacement::Refusal> Replacement::put_in_place() {
    if (!folder_fd_) return std::unexpected(Refusal{"nothing is reserved", std::nullopt, std::nullopt});
    const Held h = held();
    auto helper = start_helper([&](const bounded::Channel& channel) {
        const Concluded c = conclude_step(h, [](int, void*) noexcept { return true; }, nullptr, &channel);
        channel.reply(&c, sizeof c);
    });
    if (!helper) return std::unexpected(Refusal{helper.error(), std::nullopt, std::nullopt});
    constexpr auto kForEver = std::chrono::hours(24 * 365);
    const auto reply = helper->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kForEver)) ==
                               bounded::Helper::State::Replied
                           ? helper->reply()
                           : bounded::Helper::Reply{};
    Concluded c;
    const bool answered = reply.data.size() == sizeof c;
    if (answered) __builtin_memcpy(&c, reply.data.data(), sizeof c);
    std::expected<std::optional<std::string>, Refusal> result;
    if (!answered) {
        result = std::unexpected(Refusal{"the helper ended without an answer", std::nullopt, std::nullopt});
    } else if (!c.written.ok()) {
        result = std::unexpected(Refusal{text(c.written), std::nullopt, std::nullopt});
    } else if (auto refused = refusal(c.placed)) {
        result = std::unexpected(std::move(*refused));
    } else if (const Removal removal = removal_of(c.removed); removal) {
        result = removal.text();
    }
    release();
    return result;
}

}  // namespace base::file
