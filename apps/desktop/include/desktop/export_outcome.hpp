#pragma once
// What an export shows while it runs (Progress) and what it came to
// (Outcome), as the Export card and the log see them; and the outcome a
// conclusion's helper answers, said the same way whether the job is still
// there to hear it or has been ended before it answered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "desktop/event_loop.hpp"
#include "desktop/export_storage.hpp"
#include "export/encoder.hpp"

namespace desktop::export_ {

namespace fs = std::filesystem;

struct Progress {
    std::optional<double> sound;  // share of the sound rendered, only while it renders
    std::uint64_t next = 0;
    std::uint64_t frames = 0;
    double realtime = 0.0;  // video seconds per second of encoding
    double left = 0.0;      // seconds of work left at that rate
    // While a helper asks the output's storage: at the start, to put the
    // video in place, or to delete it; and how long it has waited so far.
    enum class Storage { Start, Finish, Delete };
    std::optional<Storage> storage;
    double storage_seconds = 0.0;
    // A cancel is under way: the encoder is being stopped (`stopping`, for
    // `storage_seconds`), or the storage asked as above.
    bool cancelling = false;
    bool stopping = false;
};

struct Outcome {
    struct Wrote {
        fs::path path;
        // The frames in the file, as it counts them; the frames handed to the
        // encoder when it does not say.
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;
        double seconds = 0.0;
        double realtime = 0.0;
        // A stop ended it before every frame reached the file: the shorter video.
        bool cut_short = false;
        // A cancel came once the video was being renamed into place: too late.
        bool after_cancel = false;
    };
    struct Cancelled {
        fs::path path;  // as it was: a cancel never touches the output
        // What stays beside it, said by what stays: a partial video its
        // deletion left, or a whole one kept, or what is still being done
        // on a storage that has not answered; none when nothing does.
        std::optional<std::string> stays;
    };
    struct Failed {
        std::string error;
    };
    std::variant<Wrote, Cancelled, Failed> value;
    // The clean-up still at work on this outcome's video, whose answer may
    // change what the outcome says (Cleanups); 0 for none.
    std::uint64_t pending = 0;
};

// What a conclusion's answer means, with what the job knew: where the video
// goes, where a cancel came (none without one), when the job started, and
// how the encoder ended. Logged as it is said (the video written, the
// cancel's end, what stays).
struct ConclusionFacts {
    fs::path output;
    std::optional<Progress> cancelled;
    Instant started{};
    std::uint32_t fps = 60;
    ::export_::Finished end;
};
Outcome outcome_of(const Conclusion::Result& result, const ConclusionFacts& facts);

}  // namespace desktop::export_
