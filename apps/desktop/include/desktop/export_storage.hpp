#pragma once
// The export's calls on the output's storage. A share whose server has gone,
// or a frozen file system, holds every call on it in the kernel, and a process
// one of whose threads is held there cannot end: so no thread of the program
// makes them. A helper process makes them (base/bounded.hpp), which the shell
// looks at each pass, never waiting for it longer than it chooses, while the
// window draws and signals work; what the helper opens comes back as
// descriptors, so the program holds the folders, the file and its lock, and
// every later step goes through them. An export has two such helpers: its
// start (whether the output is a file to replace, the private folder and the
// file beside it, and what runs killed earlier left there) and its conclusion
// (the file the encoder left judged, then put in place or deleted). The
// deletions of a cancel or a failure are made by a third kind, which the
// frame loop looks at pass after pass (export_cleanup.hpp) and the exit
// waits for at most base::bounded::kCallLimit.
//
// A helper the program stops listening to finishes on its own: a start's
// undoes what it made once the storage answers, unless the program has said
// that it took its answer (an answer dropped unread or unused is undone too);
// a conclusion's puts a video it has judged whole in place (or keeps it beside
// the output), so an end at once never costs a whole video. Only a cancel
// makes a conclusion delete it, when it comes before the rename, which the
// helper looks for once more right before it renames. Each helper that works
// on the video holds a copy of its holder's channel, so the video and its
// lock stay held (no other run's clean-up takes it) until the last of them is
// done, whether or not the program is still there.
//
// The video's lock, who holds it and when each copy of it closes. The video
// is held open, with its lock, by its holder (`nivra-hold`,
// base::bounded::hold_open), which the start's helper starts; the holder lets
// go of it (closes it and ends) on a byte on its channel, or once every copy
// of that channel is closed. The copies: the start's helper hands one to the
// program (closed in the helper when it ends), which PartialVideo holds in
// its Replacement until the video is deleted, put in place, or left
// (Replacement::release); the run's scratch list (leftovers::Scratch::add)
// holds another, so that an end at once can let go and delete, until
// PartialVideo::unlist drops it right before a helper takes the video over
// (a conclusion, a deletion: from then on the helper decides, and an end at
// once leaves it to it); each helper started on the video
// (Replacement::start_helper) holds one until it ends, so that the video
// stays locked while any of them works. Whoever deletes the video sends the
// byte and waits for the holder's end before it unlinks
// (Replacement::remove_step), since a share hides a file unlinked while open.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded.hpp"
#include "base/replacement.hpp"
#include "desktop/leftovers.hpp"
#include "export/encoder.hpp"

namespace desktop::export_ {

namespace fs = std::filesystem;

// What an export comes to once its encoder has ended, judged by the file it
// left (`file`: its size when it is a whole MP4, else what is wrong with it)
// and by how the encoder ended:
// - it ended well and the file is whole: the whole video;
// - during a stop (a closed window, SIGTERM, SIGHUP, a logout that signals the
//   program and its encoder together), a whole file is the shorter video
//   whatever the encoder's status or the write error its end caused; it is
//   the whole video only when the encoder ended well with every one of the
//   video's `frames`;
// - a file that is not whole fails, saying what is wrong with it and how the
//   encoder ended, with its last lines (and what they say a wrapper must do,
//   Finished::said);
// - outside a stop, an encoder that did not end well fails as it ended.
struct Verdict {
    enum class Kind : std::uint8_t { Whole, CutShort, Failed };
    Kind kind = Kind::Failed;
    std::string error;  // for Failed
};
Verdict judge(const ::export_::Finished& end, const std::expected<std::uint64_t, std::string>& file, bool stopping,
              std::uint64_t frames);
// judge's kind alone, from plain facts (no allocation): for a helper.
Verdict::Kind judge_kind(bool ended_well, bool stopping, bool every_frame, bool whole) noexcept;

// The video while the encoder writes it: "partial{ext}" (the output's
// extension) in a private folder beside the output (base::file::Replacement),
// which the encoder reaches through an inherited descriptor of the folder.
// Locked meanwhile, so that no other run's clean-up takes it. Listed in the
// run's scratch files (through copies of its descriptors), so that an end at
// once deletes it too, until a conclusion takes it over; deleted with its
// folder when it goes otherwise, so that a failed, cancelled or cut export
// never costs the file that was at the output.
class PartialVideo {
public:
    PartialVideo() = default;  // none yet
    PartialVideo(base::file::Replacement file, fs::path output, std::shared_ptr<leftovers::Scratch> scratch);
    PartialVideo(PartialVideo&& other) noexcept;
    PartialVideo& operator=(PartialVideo&& other) noexcept;
    PartialVideo(const PartialVideo&) = delete;
    PartialVideo& operator=(const PartialVideo&) = delete;
    ~PartialVideo();

    explicit operator bool() const { return file_.has_value(); }
    // Where the encoder writes, by name (for messages).
    const fs::path& path() const;
    // The private folder's descriptor, which the encoder writes through.
    int folder_fd() const { return file_ ? file_->folder_fd() : -1; }
    const fs::path& output() const { return output_; }
    // Deletes it and its folder now, waiting at most base::bounded::kCallLimit;
    // what there is to say when something stays (none when all went).
    std::optional<std::string> remove();
    // The same in two halves, for a caller that must not wait: begin_remove
    // starts the deletion (no longer scratch from then on: the helper
    // deletes it whatever comes); `removed` waits at most `limit` (zero: not
    // at all) and, once it has answered, says what stays (none when all went)
    // and holds nothing any more. None while the storage has not answered.
    struct Gone {
        std::optional<std::string> stays;
    };
    void begin_remove();
    std::optional<Gone> removed(std::chrono::milliseconds limit);
    // Lets go of it without waiting any more: a deletion begun finishes on
    // its own once the storage answers.
    void leave();

private:
    friend class Conclusion;
    // No longer this run's scratch: a conclusion has taken it over.
    void unlist();

    std::optional<base::file::Replacement> file_;
    fs::path output_;
    std::shared_ptr<leftovers::Scratch> scratch_;
    std::uint64_t key_ = 0;  // in scratch_, while listed
};

// The start's look at the output and the video reserved beside it.
class Reservation {
public:
    // What the start found and made.
    struct Made {
        PartialVideo video;
        // What runs killed earlier left beside the output, deleted now (the
        // first of them by name, and how many more).
        std::vector<fs::path> stale;
        std::uint32_t stale_more = 0;
        // The file system there keeps no mode: the folder is not private.
        bool not_private = false;
        // The program holds the video itself, for this reason: no holder
        // program beside it, or one that could not start.
        std::optional<std::string> held_here;
    };
    using Answer = std::expected<Made, std::string>;

    // Starts the helper for `output`, which must not be one of `inputs`. The
    // error when no helper can start.
    static std::expected<Reservation, std::string> start(const fs::path& output, const std::vector<fs::path>& inputs);
    // Waits at most `limit` (zero: not at all): none while the storage has
    // not answered; else the video, or why the export cannot start ("the
    // output … is a folder", "… is not a regular file (a FIFO)", "… cannot be
    // looked at: …", "… is one of the export's inputs", "cannot create a file
    // beside …: …"). A video answered is acknowledged once it is held here
    // (listed in `scratch`); dropping it before that, answered or not, leaves
    // the helper to undo what it made once the storage answers.
    std::optional<Answer> poll(std::chrono::milliseconds limit, const std::shared_ptr<leftovers::Scratch>& scratch);

private:
    Reservation(base::bounded::Helper helper, fs::path output);
    base::bounded::Helper helper_;
    fs::path output_;
    fs::path holder_;                        // the holder program started
    std::optional<std::string> held_here_;  // why none was
};

// The file the encoder left, judged and then put in place or deleted.
class Conclusion {
public:
    struct Result {
        // Cancelled: the helper heeded a cancel before the rename; the
        // output is as it was.
        enum class Kind { Placed, Failed, Cancelled };
        Kind kind = Kind::Failed;
        std::string error;  // Failed: the verdict's, or why it could not be put in place
        // Placed: its size, its frames when the file tells, and whether it is
        // the shorter video.
        std::uint64_t bytes = 0;
        std::optional<std::uint64_t> frames;
        bool cut_short = false;
        // Something that stays to say, by what stays: the private folder
        // someone moved, a deletion that failed.
        std::optional<std::string> note;
        bool removed = true;  // Failed, Cancelled: no partial video of ours stays (`error` or `note` says what does)
    };
    // Takes `video` over (it is no longer scratch: an end at once leaves it
    // to the helper) and starts the helper, which judges it as `judge` does
    // with the encoder's `end`. The error when no helper can start (the video
    // is then deleted with `video`).
    static std::expected<Conclusion, std::string> start(PartialVideo& video, const ::export_::Finished& end,
                                                        bool stopping, std::uint64_t frames);
    Conclusion(Conclusion&&) noexcept = default;
    Conclusion& operator=(Conclusion&&) noexcept = default;
    // Dropped before its answer, it leaves the video to the helper: nothing
    // is deleted here.
    ~Conclusion();
    // Waits at most `limit` (zero: not at all): none while the storage has
    // not answered, else how it went.
    std::optional<Result> poll(std::chrono::milliseconds limit);
    // Asks the helper to delete the video instead, unless it has renamed it
    // already (it looks once more right before); never waits. What came of
    // it is the answer's.
    void cancel() { helper_.cancel(); }
    // What the helper was given, for a message.
    const fs::path& output() const { return output_; }

private:
    Conclusion(base::bounded::Helper helper, PartialVideo& video, const ::export_::Finished& end, bool stopping,
               std::uint64_t frames);
    base::bounded::Helper helper_;
    PartialVideo video_;  // held until the answer: its descriptors say where a moved folder is
    fs::path output_;
    ::export_::Finished end_;
    bool stopping_ = false;
    std::uint64_t frames_ = 0;
};

}  // namespace desktop::export_
