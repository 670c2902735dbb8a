#include "desktop/leftovers.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/bounded.hpp"
#include "base/file.hpp"
#include "base/lock.hpp"
#include "desktop/sound.hpp"

namespace desktop::leftovers {
namespace fs = std::filesystem;

namespace {

// How long an abrupt end waits in all for its killed children to be reaped.
constexpr std::chrono::milliseconds kReapWait{1000};

}  // namespace

std::vector<fs::path> remove_stale_wavs(const fs::path& folder) {
    return base::file::remove_unlocked(folder, sound::is_wav_name);
}

namespace {

// The children of this process, not reaped yet: each thread lists the ones it started.
std::vector<pid_t> children_now() {
    std::vector<pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream list(it->path() / "children");
        for (pid_t pid = 0; list >> pid;) children.push_back(pid);
    }
    return children;
}

// Reaps each of `children` that ends within kReapWait in all. One stuck in the
// kernel is left: the program does not wait for such a one.
void reap_within_wait(const std::vector<pid_t>& children) {
    const auto deadline = std::chrono::steady_clock::now() + kReapWait;
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

void kill_children() {
    const std::vector<pid_t> children = children_now();
    // Not reaped, so each id is still that child's.
    for (const pid_t pid : children) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);  // one that has not yet made its own group
    }
    // SIGKILL takes effect at once, but a process stuck in the kernel may hold on.
    reap_within_wait(children);
}

void Scratch::add(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
}

void Scratch::drop(const fs::path& path) {
    std::lock_guard lock(mutex_);
    std::erase(paths_, path);
}

void Scratch::remove_all() {
    std::lock_guard lock(mutex_);
    std::vector<const char*> names;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) names.push_back(it->c_str());
    // A file, or a folder once it is empty. On a storage that does not answer
    // these wait for ever, and a thread of this program stuck in one would
    // keep it from ending: a child process makes them (base/bounded.hpp).
    base::bounded::call([&] {
        for (const char* name : names)
            if (::unlink(name) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(name);
        return 0;
    });
    paths_.clear();
}

void end_now(int status, Scratch& scratch) {
    if (!scratch.claim_end())
        for (;;) ::pause();
    kill_children();
    scratch.remove_all();
    // Another thread may have started a child meanwhile (the main thread's
    // bounded deletion of an export it was finishing): it is given the same
    // bound to end and is reaped, so the run leaves no process behind. Not
    // killed: a deletion that a storage holds, this one's or the main
    // thread's, is left to finish once the storage answers.
    reap_within_wait(children_now());
    ::_exit(status);
}

}  // namespace desktop::leftovers
