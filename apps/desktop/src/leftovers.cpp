#include "desktop/leftovers.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "base/bounded.hpp"
#include "base/lock.hpp"
#include "desktop/log.hpp"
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

void Scratch::add(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
}

void Scratch::drop(const fs::path& path) {
    std::lock_guard lock(mutex_);
    std::erase(paths_, path);
}

std::uint64_t Scratch::add(const base::file::Replacement::Held& held) {
    // Copies of its own: the export closes its descriptors whenever it lets
    // go, and a number closed there may meanwhile name another file.
    const auto copy = [](int fd) { return base::file::Fd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1); };
    Held h;
    h.target_folder = copy(held.target_folder);
    h.folder = copy(held.folder);
    h.lock = copy(held.lock);
    h.names = held;
    h.names.target_folder = h.target_folder.get();
    h.names.folder = h.folder.get();
    h.names.lock = h.lock.get();
    std::lock_guard lock(mutex_);
    h.key = next_key_++;
    held_.push_back(std::move(h));
    return held_.back().key;
}

void Scratch::drop(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const Held& h) { return h.key == key; });
}

void Scratch::settle(std::string line, std::optional<int> status) {
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
    status_ = status;
}

std::pair<std::string, std::optional<int>> Scratch::settled() {
    std::lock_guard lock(mutex_);
    return {line_, status_};
}

void Scratch::remove_all() {
    std::lock_guard lock(mutex_);
    std::vector<const char*> names;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) names.push_back(it->c_str());
    std::vector<base::file::Replacement::Held> held;
    std::vector<int> keep;
    for (const Held& h : held_) {
        held.push_back(h.names);
        for (const int fd : {h.names.target_folder, h.names.folder, h.names.lock})
            if (fd >= 0) keep.push_back(fd);
    }
    // On a storage that does not answer these wait for ever, and a thread of
    // this program stuck in one would keep it from ending: a helper makes them.
    // Each video is let go of first (its holder asked to close it, and its end
    // waited for), so that a share removes it instead of hiding it.
    base::bounded::call(
        [&] {
            for (const char* name : names)
                if (::unlink(name) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(name);
            for (const auto& h : held) base::file::Replacement::remove_step(h);
            return 0;
        },
        std::move(keep));
    paths_.clear();
    held_.clear();
}

void end_now(int status, Scratch& scratch) {
    if (!scratch.claim_end())
        for (;;) ::pause();
    // A child another thread starts meanwhile (the encoder, as the main
    // thread starts one) is killed with them, or never starts.
    scratch.children()->end(kReapWait);
    scratch.remove_all();
    const auto [line, settled] = scratch.settled();
    if (!line.empty()) log::desktop()->warn("{}", line);
    ::_exit(settled.value_or(status));
}

}  // namespace desktop::leftovers
