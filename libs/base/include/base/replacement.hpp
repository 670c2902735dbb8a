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

// A file that another program (an encoder) writes in place of `path`, by name:
// it writes into a private folder beside the target, named as above and made
// exclusively with mode 0700, so that no other user can put a link or another
// file at the name it opens; the file in it is "partial{ext}" with the
// target's extension, since such a program may pick its format by the name.
// The file is put in place only once it is whole, so a failed or cut write
// never costs the old file; it is locked for as long as this holds it. Going
// (or remove) deletes the file and the folder while they are still the ones
// made; nothing put in their place is touched. Move-only.
class Replacement {
public:
    // Makes the folder and the empty file; the system's error text on failure.
    static std::expected<Replacement, std::string> reserve(const std::filesystem::path& path);
    Replacement(Replacement&& other) noexcept = default;
    Replacement& operator=(Replacement&& other) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() { remove(); }

    // Where the other program writes.
    const std::filesystem::path& file() const { return file_; }
    // The private folder it is in.
    const std::filesystem::path& folder() const { return folder_; }
    // `path`, or the final target of a link (the link stays).
    const std::filesystem::path& target() const { return target_; }

    struct Refusal {
        // The system's error text of the rename, or what was found in place
        // of the folder or the file ("... was replaced by a symbolic link").
        std::string message;
        // Where the whole file now is, when it stays: the rename failed, and
        // it was kept in the folder as "kept{ext}", a name no clean-up takes.
        std::optional<std::filesystem::path> kept;
    };
    // Checks with lstat that the folder and the file are still the ones made
    // (a folder and a regular file with the device and inode held), gives the
    // file the earlier target's permission bits and group (where it may),
    // renames it over the target, flushes the folder (best effort) and removes
    // the private folder. Refused, with the target as it was, when something
    // else is in their place (it is left there) or the rename fails (the file
    // is kept). Either way this holds nothing afterwards.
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
