#include "desktop/leftovers.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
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

std::uint64_t Scratch::add(const base::file::Replacement& file) {
    // Copies of its own: the export closes its descriptors whenever it lets
    // go, and a number closed there may meanwhile name another file.
    const auto copy = [](int fd) { return base::file::Fd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1); };
    const base::file::Replacement::Held held = file.held();
    Listed v;
    v.target_folder = copy(held.target_folder);
    v.folder = copy(held.folder);
    v.lock = copy(held.lock);
    v.names = held;
    v.names.target_folder = v.target_folder.get();
    v.names.folder = v.folder.get();
    v.names.lock = v.lock.get();
    v.folder_path = file.folder();
    v.file_path = file.file();
    v.target_path = file.target();
    std::lock_guard lock(mutex_);
    v.key = next_key_++;
    videos_.push_back(std::move(v));
    return videos_.back().key;
}

void Scratch::drop(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    std::erase_if(videos_, [&](const Listed& v) { return v.key == key; });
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

std::vector<std::string> Scratch::remove_all() {
    using base::file::Replacement;
    std::lock_guard lock(mutex_);
    std::vector<const char*> names;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) names.push_back(it->c_str());
    // Made here, filled in the helper, which allocates nothing; a reply
    // holds this many answers (one export's video is the usual one).
    const std::size_t answered =
        std::min(videos_.size(), base::bounded::kReplyBytes / sizeof(Replacement::Removed));
    std::vector<Replacement::Removed> removed(answered);
    std::vector<Replacement::Held> held;
    std::vector<int> keep;
    for (const Listed& v : videos_) {
        held.push_back(v.names);
        for (const int fd : {v.names.target_folder, v.names.folder, v.names.lock})
            if (fd >= 0) keep.push_back(fd);
    }
    // On a storage that does not answer these wait for ever, and a thread of
    // this program stuck in one would keep it from ending: a helper makes them.
    // Each video is let go of first (its holder asked to close it, and its end
    // waited for), so that a share removes it instead of hiding it.
    auto helper = base::bounded::Helper::start(
        [&](const base::bounded::Channel& channel) {
            for (const char* name : names)
                if (::unlink(name) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(name);
            for (std::size_t i = 0; i < held.size(); ++i) {
                const Replacement::Removed r = Replacement::remove_step(held[i]);
                if (i < removed.size()) removed[i] = r;
            }
            channel.reply(removed.data(), removed.size() * sizeof(Replacement::Removed));
        },
        std::move(keep));
    const bool replied = helper && helper->wait(base::bounded::kCallLimit) == base::bounded::Helper::State::Replied;
    const base::bounded::Helper::Reply reply = replied ? helper->reply() : base::bounded::Helper::Reply{};
    const bool whole = reply.data.size() == removed.size() * sizeof(Replacement::Removed);
    if (whole && !removed.empty()) std::memcpy(removed.data(), reply.data.data(), reply.data.size());
    std::vector<std::string> stays;
    for (std::size_t i = 0; i < videos_.size(); ++i) {
        const Listed& v = videos_[i];
        Replacement::Removal removal;
        if (helper && whole && i < removed.size()) {
            removal = Replacement::removal_of(removed[i], v.folder_path, v.file_path, v.folder.get());
        } else if (!helper) {
            removal.unstarted = helper.error();  // nothing deleted: the next export's clean-up takes it
        } else if (!whole) {
            removal.answered = false;  // left to the helper, or to the next export's clean-up
        }
        removal.file = v.file_path;
        removal.folder = v.folder_path;
        removal.target = v.target_path;
        if (removal) stays.push_back(removal.text());
    }
    paths_.clear();
    videos_.clear();
    return stays;
}

void end_now(int status, Scratch& scratch) {
    if (!scratch.claim_end())
        for (;;) ::pause();
    // A child another thread starts meanwhile (the encoder, as the main
    // thread starts one) is killed with them, or never starts.
    scratch.children()->end(kReapWait);
    for (const std::string& stays : scratch.remove_all()) log::desktop()->warn("export: {}", stays);
    const auto [line, settled] = scratch.settled();
    if (!line.empty()) log::desktop()->warn("{}", line);
    ::_exit(settled.value_or(status));
}

}  // namespace desktop::leftovers
