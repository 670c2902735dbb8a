#pragma once
// What a run can leave behind when it does not end the normal way: the
// processes it started, the temporary WAV files of its exports and the video
// an export writes under a temporary name. The second signal and a lost X
// server, which end the program at once, stop the first and delete the others
// (those this run listed, never by a process id in a name, which in another
// PID namespace can be another run's); each start deletes the WAVs of earlier
// runs that had no chance to (killed, or cut off in the middle of that).

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

namespace desktop::leftovers {

// This run's scratch files, which an end at once must delete: an export's
// WAV, and its video under a temporary name in a private folder beside the
// output (the file, then the folder). The shell adds and drops them on the
// main thread; whatever ends the program at once (the signal watcher, a lost
// X server) deletes them from any thread.
class Scratch {
public:
    void add(const std::filesystem::path& path);
    // No longer this run's to delete: put in place, or deleted already.
    void drop(const std::filesystem::path& path);
    // Deletes every path still listed, the last added first (a file before
    // the folder it is in; a folder only when empty), waiting at most
    // base::bounded::kCallLimit for them: on a storage that does not answer
    // they are left to finish when it does (base/bounded.hpp), and what is
    // then left the next export's clean-up takes.
    void remove_all();
    // True for the first caller only: the one whose end_now ends the run.
    bool claim_end() { return !ending_.exchange(true); }

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
    std::atomic<bool> ending_{false};
};

// Deletes, in `folder`, the export WAVs (sound::is_wav_name) that no run
// holds any more: regular files owned by this user whose lock can be taken
// (base::file::remove_unlocked), whatever process id their name carries.
// Returns the paths deleted.
std::vector<std::filesystem::path> remove_stale_wavs(const std::filesystem::path& folder);

// SIGKILL to every child of this process and to its process group (every child
// the program starts leads a group of its own, so what it started goes too),
// then reaps them, waiting at most a second in all: this is for a program that
// ends now.
void kill_children();

// Ends the process at once with `status`, without its destructors, leaving no
// child running and none of the `scratch` files behind (a second signal or one
// during the exit, a lost X server). The children go first, so none is still
// writing a file as it is deleted. Within about two seconds whatever the
// storage does: a child stuck in the kernel and deletions the storage holds
// are left (kill_children, Scratch::remove_all). Once per run: a later call,
// on another thread, waits for the first one's end, whose status stands (a
// second signal that kills the encoder a lost X server's export is finishing
// with ends the run with its own status, not with the failure the kill causes
// there).
[[noreturn]] void end_now(int status, Scratch& scratch);

}  // namespace desktop::leftovers
