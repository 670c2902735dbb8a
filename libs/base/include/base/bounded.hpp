#pragma once
// Waits with a bound on what a storage that does not answer can hold for ever.
//
// A hard-mounted network share whose server has gone, or a frozen file
// system, holds every system call on it (a stat, a mkdir, a read, an fsync, a
// rename, an unlink) in uninterruptible sleep (state D), which no signal,
// SIGKILL included, ends. A process in that state cannot be reaped, and a
// process with one thread in it cannot end at all: its exit waits for that
// thread. So no thread of the program makes such a call where the window or
// the program's end depends on it: a helper process makes it (Helper), which
// the program waits for only as long as it chooses, while its window draws
// and its signals work, and then leaves; a helper stuck there costs the
// program nothing and ends once the storage answers. A child the program
// started for other work is waited for at most for a while (reap_within).
//
// A helper is a forked copy of the program, detached from it at once (the
// fork is made twice, so it is never the program's child: no zombie is left
// to reap, no kill of the program's children reaches it, and the program can
// end while it still waits). It keeps only the descriptors it is given, its
// channel to the program and the null device as its standard streams (so a
// pipe that reads the program's output, a script's `$(...)` or a `tee`, ends
// with the program), every signal but SIGKILL and SIGSTOP blocked, and its own
// process name, kHelperName. It answers once over its channel, with bytes and
// descriptors (an open file's lock goes with its description, so the program
// then holds what the helper opened), and may ask between its steps whether
// the program has cancelled it or is gone. A helper whose answer hands the
// program something to own (a folder it made) waits for the program to say
// that it took it (Helper::acknowledge, Channel::acknowledged), and undoes it
// when the program stops listening first: an answer the program dropped
// unread, or read but did not use, costs nothing.
// The program's bytes on the channel: a cancel while the helper works, an
// acknowledgement once its answer is held.
//
// The helper's work runs in the copy of a process that may have other
// threads, whose locks that copy holds as they were: it must make system
// calls only (no allocation, no logging, no exception), on things prepared
// before it starts (paths as `const char*`, plain structures, the descriptors
// named in `keep`).

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/file.hpp"

namespace base::bounded {

// How long a deletion on the user's storage may take before it is left to
// finish on its own: a local disk, even a busy one, answers within a few
// milliseconds.
inline constexpr std::chrono::milliseconds kCallLimit{1000};

// The process name of every helper, as `ps` and /proc/PID/comm show it.
inline constexpr char kHelperName[] = "nivra-storage";
// The name of the program that holds a file for the program (hold_open), as
// it is built beside the program and as `ps` shows it: a name of its own, so
// that a holder is never taken for a helper.
inline constexpr char kHolderName[] = "nivra-hold";

// The largest answer a helper gives, and the most descriptors with it.
inline constexpr std::size_t kReplyBytes = 64u << 10;
inline constexpr std::size_t kReplyFds = 8;

// Waits at most `limit` for the child `pid` (of the calling process, not
// reaped yet) to end, through its pidfd, and reaps it: its wait status (-1
// when it is no child to wait for); none when it has not ended by then, and
// it is then left unreaped.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit);

// The helper's side of its channel to the program. System calls only.
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    // Whether the program has asked it to stop (Helper::cancel); a helper
    // looks between its steps, never in the middle of one.
    bool cancelled() const noexcept;
    // Whether the program has stopped listening: it dropped the Helper, or
    // it has ended.
    bool gone() const noexcept;
    // Sends the one answer: `size` bytes at `data` (at most kReplyBytes) and
    // the descriptors `fds` (at most kReplyFds), which the program holds from
    // then on. False when the program is gone: the helper then undoes what
    // it made for it, where that is its way.
    bool reply(const void* data, std::size_t size, const int* fds = nullptr, std::size_t nfds = 0) const noexcept;
    // After `reply`: waits, for ever (a helper's wait), until the program has
    // taken the answer (Helper::acknowledge): true; false once it has
    // stopped listening without taking it (dropped the Helper, with the
    // answer unread or unused, or ended). A cancel that came first is passed
    // over.
    bool acknowledged() const noexcept;

private:
    int fd_;
};

// A helper at work (see above), as the program sees it. Move-only; dropping
// it leaves the helper to finish on its own, neither waited for nor killed.
class Helper {
public:
    struct Reply {
        std::vector<std::byte> data;
        std::vector<file::Fd> fds;
    };
    enum class State {
        Working,  // no answer yet
        Replied,  // its answer is in (take it with `reply`)
        Ended,    // it ended without an answer
    };

    // Starts `work(const Channel&)` in a helper; `keep` names the program's
    // descriptors it uses (every other one is closed in it). The system's
    // error text when no process could be made.
    template <class Work>
    static std::expected<Helper, std::string> start(Work&& work, std::vector<int> keep = {});

    Helper(Helper&&) noexcept = default;
    Helper& operator=(Helper&&) noexcept = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() = default;

    // Readable (POLLIN) once it has answered or ended: for a caller's poll.
    int fd() const { return channel_.get(); }
    // Never waits.
    State poll();
    // Waits at most `limit` for it to answer or end; the state then.
    State wait(std::chrono::milliseconds limit);
    // Its answer, once poll or wait said Replied (taken once).
    Reply reply() { return std::exchange(reply_, Reply{}); }
    // Asks it to stop at its next step; never waits.
    void cancel();
    // Tells it that its answer is held here now, so that it does not undo
    // what it made (Channel::acknowledged); never waits. Once only, after
    // `reply`, when what the answer hands over is owned here.
    void acknowledge();

private:
    explicit Helper(file::Fd channel) : channel_(std::move(channel)) {}
    static std::expected<Helper, std::string> start(void (*work)(const Channel&, void*), void* context,
                                                    std::vector<int> keep);

    file::Fd channel_;
    State state_ = State::Working;
    Reply reply_;
};

// Starts `program` (kHolderName, apps/desktop/main/storage_holder.cpp) with
// `fd` as its descriptor 3, so that it keeps `fd` (and an open file's lock
// with it) open for the caller; its close of `fd`, which on a share that
// stops answering (FUSE, NFS) waits for it, is then its own. It waits for the
// exec, which closes none of the caller's files. The holder is the caller's
// child: made by a helper, which ends, it is left to whoever adopts orphans.
// System calls only.
//
// The returned descriptor (close-on-exec) is the holder's channel: one end of
// a SOCK_SEQPACKET pair whose other end is the holder's standard input, and
// nothing else. The holder lets go (closes descriptor 3, then ends) when a
// byte comes on it, or when its every copy is closed (this process's and
// those it handed to helpers: so each helper given a copy keeps the file and
// its lock held while it works, whatever the program does). The channel turns
// POLLHUP once the holder has ended, its file closed. So whoever deletes the
// file lets go first (let_go: the byte, then that end), and then unlinks it:
// on a FUSE share (sshfs, bindfs, a FUSE FAT) and on NFS a file unlinked while
// open is hidden (.fuse_hiddenN, .nfsN) instead of removed, and its folder
// stays.
//
// -1 with errno set when the holder could not start or failed before its
// exec (no process, no /dev/null, no descriptor left, an exec refused):
// nothing else holds `fd` then.
int hold_open(const char* program, int fd) noexcept;

// Lets go of the file behind `holder` (hold_open's channel, or a copy of it):
// sends the byte and waits, for ever, until the holder has ended, its file
// closed. Returns at once when it has ended already. For a helper: system
// calls only.
void let_go(int holder) noexcept;

// Runs `calls` in a helper and waits at most `limit` for it: what `calls`
// returned (an int: 0 or an error number), or none when it had not answered
// by then (it is left to finish when its storage answers) or could not start.
template <class Calls>
std::optional<int> call(Calls&& calls, std::vector<int> keep = {}, std::chrono::milliseconds limit = kCallLimit);

template <class Work>
std::expected<Helper, std::string> Helper::start(Work&& work, std::vector<int> keep) {
    using Held = std::remove_reference_t<Work>;
    return start([](const Channel& channel, void* w) { (*static_cast<Held*>(w))(channel); },
                 const_cast<void*>(static_cast<const void*>(&work)), std::move(keep));
}

template <class Calls>
std::optional<int> call(Calls&& calls, std::vector<int> keep, std::chrono::milliseconds limit) {
    auto helper = Helper::start(
        [&](const Channel& channel) {
            const int result = calls();
            channel.reply(&result, sizeof result);
        },
        std::move(keep));
    if (!helper || helper->wait(limit) != Helper::State::Replied) return std::nullopt;
    const Helper::Reply answer = helper->reply();
    int result = 0;
    if (answer.data.size() != sizeof result) return std::nullopt;
    __builtin_memcpy(&result, answer.data.data(), sizeof result);
    return result;
}

}  // namespace base::bounded
