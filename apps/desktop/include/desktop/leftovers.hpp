#pragma once
// What a run can leave behind when it does not end the normal way: the
// processes it started, the temporary WAV files of its exports and the video
// an export writes under a temporary name. The second signal and a lost X
// server, which end the program at once, stop the first and delete the others;
// each start deletes the WAVs of earlier runs that had no chance to (killed,
// or cut off in the middle of that).

#include <filesystem>
#include <mutex>
#include <vector>

namespace desktop::leftovers {

// This run's scratch files outside the WAV folder, which an end at once must
// delete too: an export's video under its temporary name beside the output.
// The shell adds and drops them on the main thread; whatever ends the program
// at once (the signal watcher, a lost X server) deletes them from any thread.
class Scratch {
public:
    void add(const std::filesystem::path& path);
    // No longer this run's to delete: put in place, or deleted already.
    void drop(const std::filesystem::path& path);
    // Deletes every file still registered.
    void remove_all();

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
};

// Deletes, in `folder`, the export WAVs of processes that no longer exist:
// regular files owned by this user, named as sound::wav_owner reads them, whose
// process id gives ESRCH to kill(pid, 0). A WAV whose id has passed to another
// process stays. Returns the paths deleted.
std::vector<std::filesystem::path> remove_stale_wavs(const std::filesystem::path& folder);

// Deletes, in `folder`, this process's own export WAVs (for a program about to
// end without its destructors).
void remove_own_wavs(const std::filesystem::path& folder);

// SIGKILL to every child of this process and to its process group (every child
// the program starts leads a group of its own, so what it started goes too),
// then reaps them, waiting at most a second in all: this is for a program that
// ends now.
void kill_children();

// Ends the process at once with `status`, without its destructors, leaving no
// child running and none of its scratch WAVs or `scratch` files behind (a
// second signal or one during the exit, a lost X server). The children go
// first, so none is still writing a file as it is deleted.
[[noreturn]] void end_now(int status, Scratch& scratch);

}  // namespace desktop::leftovers
