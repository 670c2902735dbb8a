#include "desktop/leftovers.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "desktop/sound.hpp"

namespace desktop::leftovers {
namespace fs = std::filesystem;

namespace {

// How long an abrupt end waits in all for its killed children to be reaped.
constexpr std::chrono::milliseconds kReapWait{1000};

// Deletes the export WAVs in `folder` (regular files of this user) whose owner
// process `gone` picks; the paths deleted.
std::vector<fs::path> remove_wavs(const fs::path& folder, const std::function<bool(pid_t)>& gone) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const auto owner = sound::wav_owner(path.filename().native());
        if (!owner || !gone(*owner)) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}  // namespace

std::vector<fs::path> remove_stale_wavs(const fs::path& folder) {
    return remove_wavs(folder, [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

void remove_own_wavs(const fs::path& folder) {
    const pid_t self = ::getpid();
    remove_wavs(folder, [self](pid_t pid) { return pid == self; });
}

void kill_children() {
    std::vector<pid_t> children;
    std::error_code ec;
    // Each thread lists the children it started.
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream list(it->path() / "children");
        for (pid_t pid = 0; list >> pid;) children.push_back(pid);
    }
    // Not reaped, so each id is still that child's.
    for (const pid_t pid : children) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);  // one that has not yet made its own group
    }
    // SIGKILL takes effect at once, but a process stuck in the kernel may hold
    // on: the program does not wait for such a one.
    const auto deadline = std::chrono::steady_clock::now() + kReapWait;
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace desktop::leftovers
