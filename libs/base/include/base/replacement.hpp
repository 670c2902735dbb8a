#pragma once
// A file that another program writes under a temporary name and that takes
// its target's place only once it is whole.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "base/bounded.hpp"
#include "base/file.hpp"

namespace base::file {

// The calls by which the steps below look at what a file system shows of a
// file's owner and mode, set a mode and flush: the system's own, or a test's
// stand-in for a file system that shows owners and modes of its own (an SMB
// share without Unix extensions, sshfs across user ids, FAT or NTFS through
// FUSE, NFS with squashed ids), or that holds a flush as long as it pleases.
struct Looks {
    int (*fstat)(int fd, struct stat* st) = ::fstat;
    int (*fstatat)(int dir, const char* name, struct stat* st, int flags) = ::fstatat;
    int (*fchmod)(int fd, mode_t mode) = ::fchmod;
    int (*fsync)(int fd) = ::fsync;
};

// A file that another program (an encoder) writes in place of a target: it
// writes into a private folder beside the target, named as the temporary
// names in base/lock.hpp and made exclusively with mode 0700, and it is given
// the folder as a descriptor (folder_fd) to write "/proc/self/fd/N/{name}"
// through, a path that no rename of the folder's name can redirect: in a
// shared folder without the sticky bit, another user may rename the folder
// and put a link at its name, but nothing gets into the folder itself but this
// user's own processes. The file in it is "partial{ext}" with the target's
// extension, since such a program may pick its format by the name; the
// program may also write another file and rename it onto that name. The file
// is put in place only once it is whole, so a failed or cut write never costs
// the old file; it is locked for as long as this holds it.
//
// Everything is done through descriptors held from the start: the target's
// folder, the private folder and the file (or the process that holds it), and
// the file's device and inode. A folder is this run's because its
// own mkdir made it, its name still led to it once opened, and the file made
// in it shows the same owner as the folder, not because of the owner and mode
// a file system shows: a file system that shows owners and modes of its own
// (see Looks) shows both the same, while a folder another user put at the name
// meanwhile shows theirs. Where the file system keeps no mode (or refuses to
// change one) the folder cannot be made private, and the start says so and
// goes on; "this user's" file then means one shown with the folder's owner.
//
// The calls on the storage are steps that take and give plain data and make
// system calls only, so that a helper process can make them (base/bounded.hpp)
// while the program goes on, on the plain `Held`. A helper runs one of three
// compositions of them, each written once here and used as it is by every
// caller: the start (`target_step`, which walks to the target's folder, the
// caller's look at the target in it, then `start_step` in it: `reserve_step`,
// then `remove_stale_step`; then `hand_over`, which undoes it unless the
// program takes it), the conclusion (`conclude_step`: `written_step`, the
// caller's judgement, `place_step` or `remove_step`) and the deletions
// (`remove_step`). The export composes the start and the conclusion itself,
// in helpers it does not wait for, with its own look at the output and its
// own judgement (apps/desktop/src/export_storage.cpp). `reserve` and
// `put_in_place` run the same steps without that look and with every file
// judged whole, waiting as long as the storage takes: the tests' way to a
// Replacement and its conclusion (and the export benchmark's to one). The
// rest of the class runs in the program on what the steps gave.
//
// The file's lock may be held by a process of its own (Plan::holder,
// base::bounded::hold_open): then this holds only the folders and the
// holder's channel, and no close of this one's waits on the file's storage (a
// close of a file on a FUSE share or NFS flushes it). Without one this holds
// the file itself. Whoever deletes the file lets go of it first (the holder's
// let-go, or the last descriptor closed), then unlinks it, then removes the
// folder: on a FUSE share or NFS a file unlinked while open is hidden
// (".fuse_hiddenN", ".nfsN") instead of removed, and its folder stays until
// the server hears of the last close, which the deletion waits for a while.
// Going (or remove) deletes the file and the folder while they are still the
// ones made, within a bound; nothing put in their place is touched.
// Move-only.
class Replacement {
public:
    static constexpr std::size_t kPathBytes = 4096, kNameBytes = 256;
    static constexpr int kTries = 16;
    static constexpr int kStaleNamed = 8;

    // What the start needs, made before it runs.
    struct Plan {
        char path[kPathBytes] = {};  // the target as given
        pid_t pid = 0;               // in the names, for a person
        unsigned char random[kTries][4] = {};
        Looks looks;
        // The program that holds the file's lock (hold_open), when set.
        char holder[kPathBytes] = {};
    };
    // What the start did; with it, its descriptors: the target's folder, the
    // private folder and the lock (the file, or its holder's channel), in
    // that order, when it is Done.
    struct Reserved {
        enum class Step : std::uint8_t {
            Done, TooLong, ForeignLink, TargetFolder, MakeFolder, TakeFolder, MakeFile, Foreign, NoName
        };
        Step failed = Step::Done;
        int error = 0;                // the errno of the step that failed
        bool private_folder = true;   // the folder shows mode 0700
        uid_t owner = 0;              // how the file system shows this user's files there; ForeignLink: the link's
        // The target as target_step reached it, a path that holds no link
        // (the final target of the links on the way); ForeignLink: the link.
        char target[kPathBytes] = {};
        char folder[kNameBytes] = {};  // the private folder's name, beside it
        char file[kNameBytes] = {};    // the file's name in the folder
        dev_t file_dev = 0;            // the file made, as its device and inode
        ino_t file_ino = 0;
        bool held_apart = false;       // the lock's holder keeps the file
        int holder_error = 0;          // a holder was named and could not start: why (errno)
        // What remove_stale_step removed: how many, and the first names
        // (with whether the entry went whole, or only the folder's file).
        std::uint32_t stale = 0;
        char stale_names[kStaleNamed][kNameBytes] = {};
        bool stale_whole[kStaleNamed] = {};
        // Why it failed: the system's error text, or what it found.
        std::string text() const;
        // The target's last part: its name in the folder target_step opened.
        const char* name() const noexcept;
    };
    // The plan for a target; "File name too long" when its path does not fit.
    static std::expected<Plan, std::string> plan(const std::filesystem::path& path, Looks looks = {},
                                                 const std::filesystem::path& holder = {});
    // Where the start writes: walks the plan's path one part at a time
    // through descriptors (see detail::walk in file_parts.hpp) to the final
    // folder, opened into `fds[0]` (the others -1), and the final target,
    // into `out.target` (the name in that folder is out.name()). Every
    // symbolic link on the way, in a folder part or at the last part, and in
    // the links' own targets, is followed only when it is this user's or
    // root's, or its owner owns its folder (as the kernel follows links in a
    // sticky folder anyone may write to), or no one but this user or root
    // may write to its folder: in a shared folder without the sticky bit,
    // another user may put a link at the name, or at a folder's name on the
    // way, to a file or folder of this user's elsewhere, which the start
    // would otherwise replace or write into. The name is still a link only
    // after 40 links (ELOOP). False, with `out.failed` TooLong, ForeignLink
    // (that link in `out.target`, its owner in `out.owner`) or TargetFolder
    // (a folder on the way that cannot be reached: `out.error`), and nothing
    // held. System calls only.
    static bool target_step(const Plan& plan, Reserved& out, int (&fds)[3]) noexcept;
    // Makes the folder and the empty file, locked, the lock held apart when
    // the plan names a holder that starts, in the folder `fds[0]` beside
    // out.name(), which target_step has opened and filled (the target is
    // walked once per start, and its folder is never named again): the
    // private folder into `fds[1]`, the lock into `fds[2]`. A folder found at
    // the name with something in it is not the one its mkdir made, whoever
    // owns it: it is left as it is and another name tried. `fds[0]` stays the
    // caller's, whatever came. System calls only.
    static void reserve_step(const Plan& plan, Reserved& out, int (&fds)[3]) noexcept;
    // Deletes, beside the target, what runs killed in the middle left (see
    // remove_stale_temporaries in base/lock.hpp), as the file system shows
    // this user (`made.owner`); lists them in `made`. System calls only.
    static void remove_stale_step(Reserved& made, int target_folder) noexcept;
    // The start as a helper makes it once target_step has found the target
    // and the caller has looked at it: reserve_step, then, once the folder is
    // made, remove_stale_step, both in `fds[0]`. System calls only.
    static void start_step(const Plan& plan, Reserved& out, int (&fds)[3]) noexcept;
    // Hands what start_step made to the program over `channel`: `answer`
    // (`size` bytes, which carry `made`) with `fds`, then waits for the
    // program to take it (Channel::acknowledged). When the program has
    // cancelled, or stops listening without taking it (the answer dropped
    // unread, or read and not used, or the program's end), what was made is
    // undone (remove_step), so a start never leaves its folder. Whether the
    // program took it. System calls only.
    static bool hand_over(const bounded::Channel& channel, const void* answer, std::size_t size,
                          const Reserved& made, int (&fds)[3]) noexcept;
    // Holds what the start made; the system's error text when it failed.
    static std::expected<Replacement, std::string> adopt(const Reserved& made, std::vector<Fd> fds, Looks looks = {});
    // The start in this process (plan, target_step, start_step, adopt), with
    // no look at the target between them, waiting as long as the storage
    // takes; the file held by `holder` when given. For the tests and the
    // export benchmark: the export composes the steps in a helper itself.
    static std::expected<Replacement, std::string> reserve(const std::filesystem::path& path, Looks looks = {},
                                                           const std::filesystem::path& holder = {});

    Replacement(Replacement&& other) noexcept = default;
    Replacement& operator=(Replacement&& other) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() { remove(); }

    // Where the other program writes, by name: for messages and for a program
    // that cannot be given the folder's descriptor.
    const std::filesystem::path& file() const { return file_; }
    // The private folder it is in, by name.
    const std::filesystem::path& folder() const { return folder_; }
    // The private folder's descriptor (held by this, close-on-exec): a program
    // handed it writes the file by its name relative to it, file().filename().
    int folder_fd() const { return folder_fd_.get(); }
    // `path`, or the final target of a link (the link stays).
    const std::filesystem::path& target() const { return target_; }
    // Whether the folder could be made private (see above).
    bool private_folder() const { return private_; }
    // Whether a holder keeps the file (else this does).
    bool held_apart() const { return held_apart_; }
    // The folders' descriptors and the lock's, all a step needs, for a
    // helper's `keep`.
    std::vector<int> descriptors() const;
    // Starts `work(const bounded::Channel&)` in a helper with descriptors().
    // The helper's copy of the lock keeps the file held while it works,
    // whatever this does meanwhile (the program may end). Where this holds
    // the file itself, its own descriptor is closed once the helper has its
    // copy, so that the helper's let-go is the last close (that close may
    // wait on a share: only where no holder runs). Never waits for the helper.
    template <class Work>
    std::expected<bounded::Helper, std::string> start_helper(Work&& work);
    // Where the private folder is now, found through its descriptor: its
    // name, or where someone moved it.
    std::filesystem::path folder_now() const;

    // What the steps after the start need, as plain data: the folders'
    // descriptors, the lock's (which a step that lets go of the file closes,
    // or uses to let its holder go), the names, the file made, and how the
    // file system shows this user. A copy (with copies of the descriptors:
    // an end at once's list of scratch files) can delete them without this.
    struct Held {
        int target_folder = -1, folder = -1;
        int lock = -1;            // the holder's channel (held_apart), or the file
        bool held_apart = false;
        char folder_name[kNameBytes] = {};
        char file_name[kNameBytes] = {};
        char target_name[kNameBytes] = {};
        dev_t file_dev = 0;  // the file at file_name that is this run's
        ino_t file_ino = 0;
        uid_t owner = 0;
        Looks looks;
    };
    Held held() const;
    // The same for what reserve_step made (and its descriptors), before adopt.
    static Held held(const Reserved& made, const int (&fds)[3]) noexcept;

    // What the other program left at the file's name, once it has ended.
    struct Written {
        enum class Kind : std::uint8_t { Made, Renamed, Gone, NotAFile, Foreign, Changed, Failed };
        Kind kind = Kind::Failed;
        int error = 0;    // Failed: errno
        mode_t mode = 0;  // NotAFile: what is there
        bool ok() const { return kind == Kind::Made || kind == Kind::Renamed; }
    };
    // A regular file shown as this user's (the one made, or one the program
    // renamed onto the name; only this user's processes can put one there)
    // is the written file: `fd` is then a new descriptor of it, open for
    // writing where it may be (locked when it is not the one made, whose lock
    // is held already), for the caller to hold. System calls only.
    static Written written_step(const Held& held, int& fd) noexcept;
    // What is there instead: "…/partial.mp4 is gone", "… is a symbolic link",
    // "… belongs to another user", or the system's error.
    std::string text(const Written& written) const;

    // How putting the written file in place went.
    struct Placed {
        enum class Kind : std::uint8_t { Placed, Cancelled, Flush, Dangling, Never, Look, Rename };
        Kind kind = Kind::Placed;  // Placed, or why the target is as it was
        int error = 0;             // the failed call's errno
        mode_t mode = 0;           // Never: what is at the target
        bool kept = false;         // refused: kept as "kept{ext}" in the folder
        int kept_error = 0;        // refused and not kept: why not
    };
    // Flushes the written file (`written`, from written_step) to disk, gives
    // it the earlier target's permission bits and group (where it may), looks
    // at the target (links not followed) and renames the file over it out of
    // the held folder into the held target's folder, then flushes that folder
    // (best effort). Refused, with the target as it was, when the target is
    // neither missing nor a regular file (or a link to one: a FIFO, a folder,
    // a link loop made there meanwhile), or when the flush or the rename
    // fails; the file is then kept in the folder as "kept{ext}", a name no
    // clean-up takes. `wanted`, when given, is asked first and once more right
    // before the rename, the last step that can be undone (a flush or a look
    // may wait long on a storage that stops answering): a cancel there leaves
    // the target and the file as they were (Cancelled). System calls only.
    static Placed place_step(const Held& held, int written, const bounded::Channel* wanted = nullptr) noexcept;

    struct Refusal {
        // Why the target is as it was: what is at the file's name instead of
        // a file to put in place, what is at the target that is never
        // replaced, or the system's error text of the flush or the rename.
        std::string message;
        // Where the whole file now is, when it stays: it was kept in the
        // folder as "kept{ext}", a name no clean-up takes.
        std::optional<std::filesystem::path> kept;
        // Why it could not be kept, when even that rename failed: it stays
        // under its first name, file(), which the next clean-up beside the
        // target deletes.
        std::optional<std::string> unkept;
    };
    // The refusal a step's result means (none when it was put in place or cancelled).
    std::optional<Refusal> refusal(const Placed& placed) const;

    // How the deletions went.
    static constexpr int kLeftNamed = 4;
    struct Removed {
        int error = 0;            // the first deletion's errno
        bool file_stays = false;  // the file's own deletion failed (error)
        bool moved = false;       // the folder's name no longer led to it: it stays where it was moved
        // What the folder still held when it could not be removed: how many
        // entries, and the first names.
        std::uint32_t left = 0;
        char left_names[kLeftNamed][kNameBytes] = {};
    };
    // Lets go of the file (Held::lock: the holder let go and waited for, or
    // this process's descriptor closed), then deletes the file and then the
    // folder, each only while it is still the one made (the file's name leads
    // to its inode, the folder's to the held folder). A folder that holds
    // nothing but what a FUSE share or NFS shows for a file unlinked while
    // open (someone else's descriptor, or a close the server has not heard of
    // yet) is tried again for a while (kHiddenWait). System calls only.
    static Removed remove_step(const Held& held) noexcept;
    static constexpr std::chrono::milliseconds kHiddenWait{3000};

    // What a conclusion came to (conclude_step).
    struct Concluded {
        Written written;          // what was at the file's name
        bool whole = false;       // the judgement, on a file found
        bool placing = false;     // judged whole: `placed` says how it went
        Placed placed;            // Cancelled: deleted, as below
        bool deleted = false;     // not found, not whole or cancelled: `removed` says how it went
        Removed removed;          // also the private folder's removal once it is in place
    };
    // Judges the written file through its descriptor: whether it is to be
    // put in place. System calls only.
    using Judge = bool (*)(int fd, void* context) noexcept;
    // The conclusion as a helper makes it: the file at the name found
    // (written_step) and judged (`judge`); one judged whole is put in place
    // (place_step, heeding `wanted`); after that, or when none was found, it
    // was not whole or a cancel came before the rename, the file is let go
    // of and what is still this run's deleted (remove_step: the file,
    // unless it is in place, and the folder). A refused file stays kept, its
    // folder with it. System calls only.
    static Concluded conclude_step(const Held& held, Judge judge, void* context,
                                   const bounded::Channel* wanted) noexcept;
    // conclude_step with every file judged whole, in a helper that this
    // waits for without a bound (the tests' conclusion: the export's judges
    // the video in a helper it does not wait for); either way this holds
    // nothing afterwards (with no file to put in place, what is still ours is
    // deleted and anything else at the name stays). The note of a folder
    // someone moved, or of what stayed in it, when it stays.
    std::expected<std::optional<std::string>, Refusal> put_in_place();

    // What a removal came to: nothing to say, an error, what stays, a folder
    // someone moved, a storage that did not answer within the bound, or a
    // helper that could not start to make the deletions.
    struct Removal {
        bool answered = true;
        int error = 0;
        bool file_stays = false;
        std::vector<std::string> left;  // the first names left in the folder
        std::uint32_t left_more = 0;    // and how many more
        std::optional<std::filesystem::path> moved_to;
        std::string unstarted;  // why no helper could start: nothing was deleted
        std::filesystem::path file, folder, target;  // for the text
        explicit operator bool() const {
            return !answered || error != 0 || !left.empty() || moved_to || !unstarted.empty();
        }
        // What stays, by what stays: "FILE: the storage did not answer within
        // 1 s; it is deleted when it answers", "FILE stays: ERROR", "the
        // folder FOLDER stays, holding NAMES: ERROR", "the folder FOLDER was
        // moved by someone else and stays, emptied, as WHERE", "FILE stays:
        // cannot start a helper process: ERROR; the next export to TARGET
        // deletes it" (its clean-up beside the target takes what no run holds).
        std::string text() const;
    };
    // Starts remove_step in a helper process (start_helper); never waits.
    // Should no helper start, nothing is deleted, and removed() says why.
    void begin_remove();
    // Once begin_remove has started: waits at most `limit` (zero: not at
    // all) for the helper; none while it works, else how it went, and this
    // holds nothing any more. A helper left working deletes them once the
    // storage answers; should it be killed first, the next clean-up takes them.
    std::optional<Removal> removed(std::chrono::milliseconds limit);
    // begin_remove, then removed within base::bounded::kCallLimit; lets go of
    // everything whatever came.
    Removal remove();
    // Lets go of the descriptors without deleting anything: a step made
    // elsewhere has put the file in place, kept it or deleted it.
    void release();

    // What remove_step's result means here (its paths, where a moved
    // folder is now), for a message.
    Removal removal_of(const Removed& removed) const;
    // The same without a Replacement: for the private folder `folder` and
    // the file `file` in it, the folder held as `folder_fd` (-1: none), the
    // descriptor through which a moved folder is found where it is now.
    static Removal removal_of(const Removed& removed, const std::filesystem::path& folder,
                              const std::filesystem::path& file, int folder_fd);

private:
    Replacement() = default;

    std::filesystem::path folder_, file_, target_;
    // Their last parts, ready for the steps, which allocate nothing.
    std::string folder_name_, file_name_, target_name_;
    Fd target_folder_fd_;
    Fd folder_fd_;
    Fd lock_;  // the file, locked, or the channel of the process that holds it
    bool held_apart_ = false;
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
    uid_t owner_ = 0;
    bool private_ = true;
    Looks looks_;
    std::optional<bounded::Helper> removing_;  // begin_remove's helper, until it has answered
    std::string unstarted_;                    // or why it could not start
};

template <class Work>
std::expected<bounded::Helper, std::string> Replacement::start_helper(Work&& work) {
    auto helper = bounded::Helper::start(std::forward<Work>(work), descriptors());
    if (helper && !held_apart_) lock_.reset();
    return helper;
}

}  // namespace base::file
