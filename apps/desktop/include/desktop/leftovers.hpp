#pragma once
// What a run can leave behind when it does not end the normal way: the
// processes it started and the temporary WAV files of its exports. The second
// signal and a lost X server, which end the program at once, stop the first
// and delete the second; each start deletes the WAVs of earlier runs that had
// no chance to (killed, or cut off in the middle of that).

#include <filesystem>
#include <vector>

namespace desktop::leftovers {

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
// child running and none of its scratch WAVs behind (a second signal or one
// during the exit, a lost X server).
[[noreturn]] void end_now(int status);

}  // namespace desktop::leftovers
