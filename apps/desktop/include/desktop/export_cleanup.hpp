#pragma once
// What is left to do once an export has ended without its video in place (a
// cancel, a failure): its encoder stopped, its partial video deleted, or the
// helper that was putting the video in place told to delete it instead. Each
// waits on something the window must not wait for (a kill of an encoder stuck
// in the kernel, a storage that has stopped answering), so each is looked at
// pass after pass, never waited for, and says what came of it once done.
//
// Threads: the main thread owns everything here; an encoder's stop runs on a
// thread of its own ("export stop"), which wakes the loop once it has ended.
// A deletion or a conclusion is a helper process (base/bounded.hpp), which
// finishes on its own once its storage answers, after the program's end too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/thread.hpp"
#include "desktop/event_loop.hpp"
#include "desktop/export_outcome.hpp"
#include "desktop/export_storage.hpp"
#include "export/encoder.hpp"

namespace desktop::export_ {

// A job's encoder stopped on a thread of its own (a kill waits up to
// process::kKillWait for one stuck in the kernel, then leaves it), then its
// partial video deleted by a helper. Move-only; dropping it waits for the
// stop and for the deletion within base::bounded::kCallLimit.
class Teardown {
public:
    Teardown() = default;
    // Starts stopping `encoder` (none: nothing to stop); the deletion of
    // `video` (none: nothing to delete) begins once it has stopped.
    Teardown(std::unique_ptr<::export_::Encoder> encoder, PartialVideo video, Instant now);
    Teardown(Teardown&&) noexcept = default;
    Teardown& operator=(Teardown&&) noexcept = default;
    ~Teardown();

    // Waits at most `limit` for the deletion (zero: not at all; above zero,
    // as at the exit, the encoder's stop is waited for whole, which its
    // kill bounds). None while the encoder is being stopped or the storage
    // has not answered; then what stays (none when all went).
    std::optional<PartialVideo::Gone> poll(std::chrono::milliseconds limit);
    // Stops the encoder here (within its kill's bound) and begins the
    // deletion, for a caller that may wait: the exit.
    void stop_now();
    // Lets go without waiting any more (the encoder stopped first, within
    // its kill's bound): a deletion begun finishes on its own once the
    // storage answers. What there is to say of it.
    std::string leave();

    bool stopping() const { return !removing_; }
    bool encoded() const { return encoded_; }
    // When the current wait began: the encoder's stop, then the deletion.
    Instant since() const { return since_; }
    // Where the partial video was written, for messages.
    const fs::path& video() const { return path_; }

private:
    // Whether the encoder has gone: its stop has ended, or there was none.
    // Starts the stop's thread when none could be started before.
    bool stopped(bool wait);
    // The encoder has gone: the deletion begins (a helper; never waits).
    void begin_deletion();

    // The encoder until its stop's thread has taken it (none could be
    // started yet: tried again at each look, and at the exit stopped here).
    std::shared_ptr<std::unique_ptr<::export_::Encoder>> encoder_;
    base::thread::Thread stopping_;
    PartialVideo video_;
    fs::path path_;
    bool encoded_ = false;
    bool removing_ = false;
    Instant since_{};
};

// The clean-ups of ended jobs that their jobs did not wait for: teardowns
// whose storage had not answered within base::bounded::kCallLimit (a cancel)
// or that were never waited for (a failure), and conclusions told by a cancel
// to delete the video. Owned by App; looked at once a pass, never waiting.
class Cleanups {
public:
    // What a clean-up came to, for the outcome that carries its ticket
    // (Outcome::pending): the outcome its job's end now means.
    struct Done {
        std::uint64_t ticket = 0;
        Outcome outcome;
    };

    Cleanups() = default;
    Cleanups(Cleanups&&) noexcept = default;
    Cleanups& operator=(Cleanups&&) noexcept = default;
    // Lets go of what is left: see finish_at_exit, which should come first.
    ~Cleanups();

    // Keeps `teardown` of a job that ended with `ended` (Cancelled or
    // Failed); the ticket to put in that outcome.
    std::uint64_t add(Teardown teardown, const Outcome& ended);
    // Keeps a conclusion whose helper a cancel told to delete the video.
    std::uint64_t add(Conclusion conclusion, ConclusionFacts facts);
    // Once a pass: those done, logged with what stays. Never waits.
    std::vector<Done> poll();
    // At the exit: waits for them all together (each encoder's stop whole,
    // the storage at most base::bounded::kCallLimit), logs what came of
    // each, and leaves what has not answered to its helper, saying so.
    void finish_at_exit();
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint64_t ticket = 0;
        std::variant<Teardown, Conclusion> work;
        Outcome ended{Outcome::Failed{}};  // a teardown's: what its job ended with
        ConclusionFacts facts;  // a conclusion's
    };
    // Lists `entry` under a new ticket, which it returns.
    std::uint64_t keep(Entry entry);
    // The outcome once `entry` is done (waiting at most `limit`), logged.
    static std::optional<Outcome> look(Entry& entry, std::chrono::milliseconds limit);
    std::vector<Entry> entries_;
    std::uint64_t next_ticket_ = 1;
};

}  // namespace desktop::export_
