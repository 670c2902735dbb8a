#pragma once
// A file that another program writes under a temporary name and that takes
// its target's place only once it is whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "base/file.hpp"

namespace base::file {

// The calls by which the steps below look at what a file system shows of a
// file's owner and mode, and set a mode: the system's own, or a test's
// stand-in for a file system that shows owners and modes of its own (an SMB
// share without Unix extensions, sshfs across user ids, FAT or NTFS through
// FUSE, NFS with squashed ids).
struct Looks {
    int (*fstat)(int fd, struct stat* st) = ::fstat;
    int (*fstatat)(int dir, const char* name, struct stat* st, int flags) = ::fstatat;
    int (*fchmod)(int fd, mode_t mode) = ::fchmod;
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
// while the program goes on: the start (`reserve_step`, then
// `remove_stale_step`), the look at what the program left (`written_step`),
// putting it in place (`place_step`) and the deletions (`remove_step`), all on
// the plain `Held`. The rest of the class runs in the program on what they
// gave. The file's lock may be held by a process of its own (Plan::holder,
// base::bounded::hold_open): then this holds only the folders and the
// holder's channel, and no close of this one's waits on the file's storage (a
// close of a file on a FUSE share or NFS flushes it). Going (or remove)
// deletes the file and the folder while they are still the ones made, within
// a bound; nothing put in their place is touched. Move-only.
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
        char target[kPathBytes] = {};  // the target, or a link's final target; ForeignLink: the link
        char folder[kNameBytes] = {};  // the private folder's name, beside it
        char file[kNameBytes] = {};    // the file's name in the folder
        dev_t file_dev = 0;            // the file made, as its device and inode
        ino_t file_ino = 0;
        bool held_apart = false;       // the lock's holder keeps the file
        // What remove_stale_step removed: how many, and the first names
        // (with whether the entry went whole, or only the folder's file).
        std::uint32_t stale = 0;
        char stale_names[kStaleNamed][kNameBytes] = {};
        bool stale_whole[kStaleNamed] = {};
        // Why it failed: the system's error text, or what it found.
        std::string text() const;
    };
    // The plan for a target; "File name too long" when its path does not fit.
    static std::expected<Plan, std::string> plan(const std::filesystem::path& path, Looks looks = {},
                                                 const std::filesystem::path& holder = {});
    // Where the start writes, into `out.target`: the plan's path, or the final
    // target of the symbolic links at it, each followed only when this user
    // owns it or it is in a folder of its owner's, as the kernel follows links
    // in a sticky folder anyone may write to: in a shared folder without the
    // sticky bit, another user may put a link at the name to a file of this
    // user's elsewhere, which the start would otherwise replace. False, with
    // `out.failed` TooLong or ForeignLink (that link in `out.target`, its
    // owner in `out.owner`), when it is not followed. System calls only.
    static bool target_step(const Plan& plan, Reserved& out) noexcept;
    // Makes the folder and the empty file, locked, the lock held apart when
    // the plan names a holder that starts, beside target_step's target. A
    // folder found at the name with something in it is not the one its mkdir
    // made, whoever owns it: it is left as it is and another name tried.
    // System calls only.
    static void reserve_step(const Plan& plan, Reserved& out, int (&fds)[3]) noexcept;
    // Deletes, beside the target, what runs killed in the middle left (see
    // remove_stale_temporaries in base/lock.hpp), as the file system shows
    // this user (`made.owner`); lists them in `made`. System calls only.
    static void remove_stale_step(Reserved& made, int target_folder) noexcept;
    // Holds what the start made; the system's error text when it failed.
    static std::expected<Replacement, std::string> adopt(const Reserved& made, std::vector<Fd> fds, Looks looks = {});
    // The start in this process (plan, reserve_step, adopt), for callers
    // that may wait on the target's storage.
    static std::expected<Replacement, std::string> reserve(const std::filesystem::path& path, Looks looks = {});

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
    // The folders' descriptors, all a step needs, for a helper's `keep`.
    std::vector<int> descriptors() const;
    // Where the private folder is now, found through its descriptor: its
    // name, or where someone moved it.
    std::filesystem::path folder_now() const;

    // What the steps after the start need, as plain data: the folders'
    // descriptors, the names, the file made, and how the file system shows
    // this user. A copy (with copies of the descriptors: an end at once's
    // list of scratch files) can delete them without this.
    struct Held {
        int target_folder = -1, folder = -1;
        char folder_name[kNameBytes] = {};
        char file_name[kNameBytes] = {};
        char target_name[kNameBytes] = {};
        dev_t file_dev = 0;  // the file at file_name that is this run's
        ino_t file_ino = 0;
        uid_t owner = 0;
        Looks looks;
    };
    Held held() const;
    // The same for what reserve_step made, before adopt.
    static Held held(const Reserved& made, int target_folder, int folder) noexcept;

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
    // written_step in this process: a descriptor of the written file, open
    // for reading, which this holds for put_in_place, for the caller to
    // judge; else the text.
    std::expected<int, std::string> open_written();

    // How putting the written file in place went.
    struct Placed {
        enum class Kind : std::uint8_t { Placed, Flush, Dangling, Never, Look, Rename };
        Kind kind = Kind::Placed;  // Placed, or why the target is as it was
        int error = 0;             // the failed call's errno
        mode_t mode = 0;           // Never: what is at the target
        bool kept = false;         // refused: kept as "kept{ext}" in the folder
        int kept_error = 0;        // refused and not kept: why not
        bool moved = false;        // the folder's name no longer led to it: it stays where it was moved
    };
    // Flushes the written file (`written`, from written_step) to disk, gives
    // it the earlier target's permission bits and group (where it may), looks
    // at the target (links not followed) and renames the file over it out of
    // the held folder into the held target's folder, flushes that folder
    // (best effort) and removes the private folder, while its name still
    // leads to it. Refused, with the target as it was, when the target is
    // neither missing nor a regular file (or a link to one: a FIFO, a folder,
    // a link loop made there meanwhile), or when the flush or the rename
    // fails; the file is then kept in the folder as "kept{ext}", a name no
    // clean-up takes. System calls only.
    static Placed place_step(const Held& held, int written) noexcept;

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
    // The refusal a step's result means (none when it was put in place).
    std::optional<Refusal> refusal(const Placed& placed) const;
    // A note for the log when the folder stayed because someone moved it:
    // where it is now.
    std::optional<std::string> moved_note(bool moved) const;
    // open_written and place_step in this process; either way this holds
    // nothing afterwards (with no file to put in place, what is still ours
    // is deleted and anything else at the name stays). The note of a folder
    // someone moved, when it stays.
    std::expected<std::optional<std::string>, Refusal> put_in_place();

    // How the deletions went.
    struct Removed {
        int error = 0;       // the first deletion's errno
        bool moved = false;  // the folder's name no longer led to it: it stays where it was moved
    };
    // Deletes the file and then the folder, each only while it is still the
    // one made (the file's name leads to its inode, the folder's to the held
    // folder). System calls only.
    static Removed remove_step(const Held& held) noexcept;
    // What remove() came to: nothing to say, an error, a folder someone
    // moved, or a storage that did not answer within the bound.
    struct Removal {
        bool answered = true;
        int error = 0;
        std::optional<std::filesystem::path> moved_to;
        explicit operator bool() const { return !answered || error != 0 || moved_to; }
        // "the storage did not answer within 1 s; it is deleted when it
        // answers", the system's error, or where the emptied folder stays.
        std::string text() const;
    };
    // remove_step in a helper process, waited for at most
    // base::bounded::kCallLimit (one left deletes them once the storage
    // answers, with the lock still held, as it shares the descriptions;
    // should it be killed first, the next clean-up takes them); lets go of
    // everything.
    Removal remove();
    // Lets go of the descriptors without deleting anything: a step made
    // elsewhere has put the file in place, kept it or deleted it.
    void release();

private:
    Replacement() = default;

    std::filesystem::path folder_, file_, target_;
    // Their last parts, ready for the steps, which allocate nothing.
    std::string folder_name_, file_name_, target_name_;
    Fd target_folder_fd_;
    Fd folder_fd_;
    Fd lock_;     // the file, locked, or the channel of the process that holds it
    Fd written_;  // what open_written found, for put_in_place
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
    uid_t owner_ = 0;
    bool private_ = true;
    Looks looks_;
};

}  // namespace base::file
