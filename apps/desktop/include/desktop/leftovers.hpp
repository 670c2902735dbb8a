#pragma once
// What a run can leave behind when it does not end the normal way: the
// processes it started (its own, never a process someone else started, as
// the shell that exec'd it may have), the temporary WAV files of its exports and the video
// an export writes under a temporary name. The second signal and a lost X
// server, which end the program at once, stop the first and delete the others
// (those this run listed, never by a process id in a name, which in another
// PID namespace can be another run's); each start deletes the WAVs of earlier
// runs that had no chance to (killed, or cut off in the middle of that).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/replacement.hpp"
#include "process/child.hpp"

namespace desktop::leftovers {

// This run's scratch files, which an end at once must delete: an export's
// WAV (by its path, in the system's temporary folder, where no other user can
// rename it), and its video under a temporary name in a private folder beside
// the output (through copies of the descriptors the export holds, so that no
// rename of a folder's name sends the deletion elsewhere). And what an end at
// once says of an export whose video is no longer scratch: one a helper
// process judges and puts in place, or one in place already. The shell adds
// and drops them on the main thread; whatever ends the program at once (the
// signal watcher, a lost X server) deletes them from any thread. With them,
// the run's children (process::Children): each child the program starts is
// listed there, from any thread, so that an end at once kills those and no
// other process.
class Scratch {
public:
    // The run's children, for every spawn of the program's.
    const std::shared_ptr<process::Children>& children() const { return children_; }

    void add(const std::filesystem::path& path);
    // No longer this run's to delete: deleted already.
    void drop(const std::filesystem::path& path);
    // A private folder and its file (`file`'s), through copies of the
    // folders' descriptors and of the lock's (the holder's channel, by which
    // the deletion asks it to let go of the file first); a key to drop them with.
    std::uint64_t add(const base::file::Replacement& file);
    void drop(std::uint64_t key);
    // What an end at once logs of the export from now on, and the status it
    // ends with when the export's outcome stands (a command-line export whose
    // video is in place); none keeps the end's own.
    void settle(std::string line, std::optional<int> status);
    // Deletes everything still listed, the paths the last added first (a
    // file, or a folder once it is empty) and the video in its folder, in a
    // helper process (base/bounded.hpp), waiting at most
    // base::bounded::kCallLimit for it: on a storage that does not answer
    // they are left to finish when it does, and what is then left the next
    // export's clean-up takes. What stays of the videos, a line each.
    std::vector<std::string> remove_all();
    // True for the first caller only: the one whose end_now ends the run.
    bool claim_end() { return !ending_.exchange(true); }
    // What settle left: the line (empty for none) and the status.
    std::pair<std::string, std::optional<int>> settled();

private:
    // A video listed: its copies of the descriptors, the steps' plain data
    // on them, and its names for what is said of it.
    struct Listed {
        std::uint64_t key = 0;
        base::file::Fd target_folder, folder, lock;
        base::file::Replacement::Held names;
        std::filesystem::path folder_path, file_path, target_path;
    };
    std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
    std::vector<Listed> videos_;
    std::uint64_t next_key_ = 1;
    std::string line_;
    std::optional<int> status_;
    std::atomic<bool> ending_{false};
    const std::shared_ptr<process::Children> children_ = std::make_shared<process::Children>();
};

// Deletes, in `folder`, the export WAVs (sound::is_wav_name) that no run
// holds any more: regular files owned by this user whose lock can be taken
// (base::file::remove_unlocked), whatever process id their name carries.
// Returns the paths deleted.
std::vector<std::filesystem::path> remove_stale_wavs(const std::filesystem::path& folder);

// Ends the process at once with `status` (or the status settled in
// `scratch`), without its destructors, leaving none of the run's children
// running and none of the `scratch` files behind (a second signal or one
// during the exit, a lost X server), and logs what stays of the export's
// video and what the export settled. The
// children go first (Scratch::children: every one the program started, with
// its process group, what another thread starts meanwhile included; nothing
// the program did not start, as a reader a shell forked before it exec'd the
// program), so none is still writing a file as it is deleted. Within a few
// seconds whatever the storage does, each wait bounded: a child stuck in the
// kernel (after a second of waiting for them all) and deletions the storage
// holds are left (Scratch::remove_all), a helper process (base/bounded.hpp),
// which is no child, finishes what it was given, and one that puts a video in
// place finishes it once its storage answers.
// Once per run: a later call, on another thread, waits for the first one's
// end, whose status stands (a second signal that kills the encoder a lost X
// server's export is finishing with ends the run with its own status, not
// with the failure the kill causes there).
[[noreturn]] void end_now(int status, Scratch& scratch);

}  // namespace desktop::leftovers
