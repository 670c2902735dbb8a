#pragma once
// A file that another program writes under a temporary name and that takes
// its target's place only once it is whole.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/file.hpp"

namespace base::file {

// A file that another program (an encoder) writes in place of `path`: it
// writes into a private folder beside the target, named as above and made
// exclusively with mode 0700, and it is given the folder as a descriptor
// (folder_fd) to write "/proc/self/fd/N/{name}" through, a path that no
// rename of the folder's name can redirect: in a shared folder without the
// sticky bit, another user may rename the folder and put a link at its name,
// but nothing gets into the folder itself but this user's own processes. The
// file in it is "partial{ext}" with the target's extension, since such a
// program may pick its format by the name; the program may also write another
// file and rename it onto that name. Every later step goes through the held
// descriptors, never through the folder's name. The file is put in place only
// once it is whole, so a failed or cut write never costs the old file; it is
// locked for as long as this holds it. Going (or remove) deletes the file and
// the folder while they are still the ones made; nothing put in their place
// is touched. Move-only.
class Replacement {
public:
    // Makes the folder and the empty file; the system's error text on failure.
    static std::expected<Replacement, std::string> reserve(const std::filesystem::path& path);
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

    // What the other program left at the file's name in the held folder, once
    // it has ended: a regular file of this user's (the one made, or one the
    // program renamed onto the name; only this user's processes can put one
    // there), which this holds from now on in place of the one made (locked
    // where it can be). Its descriptor, open for reading, for the caller to
    // judge; else what is there instead ("…/partial.mp4 is gone", "… is a
    // symbolic link", "… belongs to another user") or the system's error.
    std::expected<int, std::string> open_written();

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
    // Puts the file open_written gives (opened now when it was not) in place:
    // flushes it to disk, gives it the earlier target's permission bits and
    // group (where it may), looks at the target (links not followed) and
    // renames the file over it out of the held folder, flushes the folder
    // (best effort) and removes the private folder. Refused, with the target
    // as it was, when there is no file to put in place (whatever is there is
    // left), when the target is neither missing nor a regular file (or a link
    // to one: a FIFO, a folder, a link loop made there meanwhile), or when the
    // flush or the rename fails; the file is then kept. Either way this holds
    // nothing afterwards.
    std::expected<void, Refusal> put_in_place();
    // Deletes the file and then the folder, each only while it is still the
    // one made, and lets go of both; the system's error, if any.
    std::error_code remove();

private:
    Replacement() = default;

    std::filesystem::path folder_, file_, target_;
    Fd folder_fd_;
    Fd file_fd_;  // holds the lock
};

}  // namespace base::file
