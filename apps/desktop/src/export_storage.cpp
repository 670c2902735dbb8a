// The export's calls on the output's storage, made by helper processes: the
// start's look and reservation, the conclusion's judgement and placing, and
// the partial video's deletion.

#include "desktop/export_storage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <type_traits>

#include <fmt/format.h>

#include "desktop/files.hpp"
#include "export/mp4.hpp"

namespace desktop::export_ {

namespace {

using base::bounded::Channel;
using base::bounded::Helper;
using base::file::Replacement;

// What the start's helper answers.
struct StartAnswer {
    enum class Refused : std::uint8_t { None, Input, Folder, NotRegular, Unlookable };
    Refused refused = Refused::None;
    int error = 0;     // Unlookable: errno
    mode_t mode = 0;   // NotRegular: what the output is
    Replacement::Reserved made;
};
static_assert(std::is_trivially_copyable_v<StartAnswer>);

// What the conclusion's helper answers: the facts it judged by, what it found
// and the verdict, and what came of it.
struct ConcludeAnswer {
    bool ended_well = false, stopping = false, every_frame = false;
    ::export_::mp4::Found found;
    Verdict::Kind kind = Verdict::Kind::Failed;
    Replacement::Concluded concluded;
};
static_assert(std::is_trivially_copyable_v<ConcludeAnswer>);

// The conclusion's judgement (Replacement::Judge) on the answer it fills.
bool judge_video(int fd, void* context) noexcept {
    auto& a = *static_cast<ConcludeAnswer*>(context);
    a.found = ::export_::mp4::inspect(fd);
    a.kind = judge_kind(a.ended_well, a.stopping, a.every_frame, a.found.what == ::export_::mp4::Found::Case::Whole);
    return a.kind != Verdict::Kind::Failed;
}

// The answer of a helper that replied, as `T`; none when it is not one.
template <class T>
std::optional<T> answer_of(const Helper::Reply& reply) {
    if (reply.data.size() != sizeof(T)) return std::nullopt;
    T t;
    std::memcpy(&t, reply.data.data(), sizeof t);
    return t;
}

}  // namespace

Verdict::Kind judge_kind(bool ended_well, bool stopping, bool every_frame, bool whole) noexcept {
    if (!stopping && !ended_well) return Verdict::Kind::Failed;
    if (!whole) return Verdict::Kind::Failed;
    // Ended well with every frame: whatever came after, the file has them all.
    if (!stopping || (ended_well && every_frame)) return Verdict::Kind::Whole;
    return Verdict::Kind::CutShort;
}

Verdict judge(const ::export_::Finished& end, const std::expected<std::uint64_t, std::string>& file, bool stopping,
              std::uint64_t frames) {
    const Verdict::Kind kind = judge_kind(end.ended_well, stopping, end.frames == frames, file.has_value());
    if (kind != Verdict::Kind::Failed) return {kind, {}};
    // The encoder's words say what a wrapper that closed its descriptor 3 did.
    return {kind, !stopping && !end.ended_well
                      ? end.how + end.said
                      : fmt::format("the video is not whole: {}; {}{}", file.error(), end.how, end.said)};
}

PartialVideo::PartialVideo(base::file::Replacement file, fs::path output, std::shared_ptr<leftovers::Scratch> scratch)
    : file_(std::move(file)), output_(std::move(output)), scratch_(std::move(scratch)) {
    key_ = scratch_->add(*file_);
}

PartialVideo::PartialVideo(PartialVideo&& other) noexcept
    : file_(std::move(other.file_)),
      output_(std::move(other.output_)),
      scratch_(std::move(other.scratch_)),
      key_(std::exchange(other.key_, 0)) {
    other.file_.reset();
}

PartialVideo& PartialVideo::operator=(PartialVideo&& other) noexcept {
    if (this != &other) {
        remove();
        file_ = std::move(other.file_);
        other.file_.reset();
        output_ = std::move(other.output_);
        scratch_ = std::move(other.scratch_);
        key_ = std::exchange(other.key_, 0);
    }
    return *this;
}

PartialVideo::~PartialVideo() { remove(); }

const fs::path& PartialVideo::path() const {
    static const fs::path none;
    return file_ ? file_->file() : none;
}

void PartialVideo::unlist() {
    if (scratch_ && key_ != 0) scratch_->drop(key_);
    key_ = 0;
}

std::optional<std::string> PartialVideo::remove() {
    if (!file_) return std::nullopt;
    unlist();  // first: its copies of the descriptors go before the deletion
    const auto removal = file_->remove();
    file_.reset();
    if (!removal) return std::nullopt;
    return removal.text();
}

void PartialVideo::begin_remove() {
    if (!file_) return;
    unlist();
    file_->begin_remove();
}

std::optional<PartialVideo::Gone> PartialVideo::removed(std::chrono::milliseconds limit) {
    if (!file_) return Gone{};
    const auto removal = file_->removed(limit);
    if (!removal) return std::nullopt;
    file_.reset();
    return Gone{*removal ? std::optional<std::string>(removal->text()) : std::nullopt};
}

void PartialVideo::leave() {
    unlist();
    if (file_) file_->release();
    file_.reset();
}

Reservation::Reservation(Helper helper, fs::path output) : helper_(std::move(helper)), output_(std::move(output)) {}

namespace {

// The program that holds the video's lock for the program (storage_holder.cpp),
// beside this program's executable: where it should be, and whether it is
// there (this program holds the video itself otherwise).
std::pair<fs::path, bool> holder_program() {
    std::error_code ec;
    const fs::path holder = fs::read_symlink("/proc/self/exe", ec).parent_path() / base::bounded::kHolderName;
    return {holder, !ec && ::access(holder.c_str(), X_OK) == 0};
}

}  // namespace

std::expected<Reservation, std::string> Reservation::start(const fs::path& output, const std::vector<fs::path>& inputs) {
    const auto [holder, there] = holder_program();
    auto plan = Replacement::plan(output, {}, there ? holder : fs::path());
    if (!plan) return std::unexpected(fmt::format("cannot create a file beside {}: {}", files::shown(output), plan.error()));
    std::vector<const char*> input_paths;
    for (const fs::path& input : inputs) input_paths.push_back(input.c_str());
    const Replacement::Plan& made_from = *plan;
    auto helper = Helper::start([&](const Channel& channel) {
        StartAnswer a;
        // Where the video goes, walked to its folder once: through links
        // only of this user's (or root's, or their folder owner's, or in a
        // folder only they may write to); another user's is refused. Every
        // look and the reservation go through the folder reached.
        int fds[3];
        if (!Replacement::target_step(made_from, a.made, fds)) {
            channel.reply(&a, sizeof a);
            return;
        }
        // The video must not overwrite what it is made from. The links at
        // the name are followed: one is still there only after too many.
        struct stat at {};
        int looked = ::fstatat(fds[0], a.made.name(), &at, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (looked == 0 && S_ISLNK(at.st_mode)) looked = ELOOP;
        const bool there = looked == 0;
        for (const char* input : input_paths) {
            struct stat in {};
            if (there && ::stat(input, &in) == 0 && in.st_dev == at.st_dev && in.st_ino == at.st_ino)
                a.refused = StartAnswer::Refused::Input;
        }
        // Only a regular file is replaced: a FIFO or a device named like the
        // output is someone's, not an earlier video. Only "no such file" is
        // nothing there: a link loop or a folder that cannot be searched is
        // something that cannot be looked at.
        if (a.refused == StartAnswer::Refused::None) {
            if (there && S_ISDIR(at.st_mode)) a.refused = StartAnswer::Refused::Folder;
            else if (there && !S_ISREG(at.st_mode)) a.refused = StartAnswer::Refused::NotRegular, a.mode = at.st_mode;
            else if (!there && looked != ENOENT) a.refused = StartAnswer::Refused::Unlookable, a.error = looked;
        }
        if (a.refused != StartAnswer::Refused::None) {
            channel.reply(&a, sizeof a);
            return;
        }
        Replacement::start_step(made_from, a.made, fds);
        if (a.made.failed != Replacement::Reserved::Step::Done) {
            channel.reply(&a, sizeof a);
            return;
        }
        Replacement::hand_over(channel, &a, sizeof a, a.made, fds);
    });
    if (!helper) return std::unexpected(fmt::format("cannot start a helper process: {}", helper.error()));
    Reservation r(std::move(*helper), output);
    if (!there) r.held_here_ = fmt::format("there is no {} beside it", files::shown(holder));
    else r.holder_ = holder;
    return r;
}

std::optional<Reservation::Answer> Reservation::poll(std::chrono::milliseconds limit,
                                                     const std::shared_ptr<leftovers::Scratch>& scratch) {
    const Helper::State state = limit.count() > 0 ? helper_.wait(limit) : helper_.poll();
    if (state == Helper::State::Working) return std::nullopt;
    const std::string out = files::shown(output_);
    if (state == Helper::State::Ended) return std::unexpected(fmt::format("cannot create a file beside {}: the helper "
                                                                          "process ended without an answer", out));
    Helper::Reply reply = helper_.reply();
    const auto a = answer_of<StartAnswer>(reply);
    if (!a) return std::unexpected(fmt::format("cannot create a file beside {}: the helper's answer is garbled", out));
    switch (a->refused) {
        case StartAnswer::Refused::None: break;
        case StartAnswer::Refused::Input: return std::unexpected(fmt::format("the output {} is one of the export's inputs", out));
        case StartAnswer::Refused::Folder: return std::unexpected(fmt::format("the output {} is a folder", out));
        case StartAnswer::Refused::NotRegular:
            return std::unexpected(
                fmt::format("the output {} is not a regular file ({})", out, base::file::kind_of(a->mode)));
        case StartAnswer::Refused::Unlookable:
            return std::unexpected(fmt::format("the output {} cannot be looked at: {}", out, std::strerror(a->error)));
    }
    if (a->made.failed == Replacement::Reserved::Step::ForeignLink) {
        const std::string link = files::shown(a->made.target);
        return std::unexpected(fmt::format("the output {} {} a symbolic link of another user's (user {}): it is not "
                                           "followed",
                                           out, link == out ? "is" : "leads to " + link + ",", a->made.owner));
    }
    auto file = Replacement::adopt(a->made, std::move(reply.fds));
    if (!file) return std::unexpected(fmt::format("cannot create a file beside {}: {}", out, file.error()));
    Made made;
    made.video = PartialVideo(std::move(*file), output_, scratch);
    // Held here now (and listed for an end at once): the helper may let go.
    helper_.acknowledge();
    made.not_private = !a->made.private_folder;
    if (held_here_) made.held_here = held_here_;
    else if (!a->made.held_apart)
        made.held_here = fmt::format("{} could not start: {}", files::shown(holder_), std::strerror(a->made.holder_error));
    const fs::path folder = made.video.path().parent_path().parent_path();
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(a->made.stale, Replacement::kStaleNamed); ++i) {
        const fs::path entry = folder.empty() ? fs::path(a->made.stale_names[i]) : folder / a->made.stale_names[i];
        made.stale.push_back(a->made.stale_whole[i] ? entry : entry / a->made.file);
    }
    made.stale_more = a->made.stale - static_cast<std::uint32_t>(made.stale.size());
    return made;
}

Conclusion::Conclusion(Helper helper, PartialVideo& video, const ::export_::Finished& end, bool stopping,
                       std::uint64_t frames)
    : helper_(std::move(helper)),
      video_(std::move(video)),
      output_(video_.output()),
      end_(end),
      stopping_(stopping),
      frames_(frames) {}

Conclusion::~Conclusion() {
    if (video_.file_) video_.file_->release();
}

std::expected<Conclusion, std::string> Conclusion::start(PartialVideo& video, const ::export_::Finished& end,
                                                         bool stopping, std::uint64_t frames) {
    if (!video) return std::unexpected(std::string("no video was reserved"));
    Replacement& file = *video.file_;
    const Replacement::Held made = file.held();
    ConcludeAnswer facts;
    facts.ended_well = end.ended_well;
    facts.stopping = stopping;
    facts.every_frame = end.frames == frames;
    // No longer scratch: from here on the helper decides, and an end at once
    // leaves it to finish, and says so.
    video.unlist();
    if (video.scratch_)
        video.scratch_->settle(fmt::format("export: a helper process judges the video and puts it in place at {} once "
                                           "the output's storage answers; it finishes on its own",
                                           files::shown(video.output())),
                               std::nullopt);
    // The helper holds the video (its holder's channel) while it works.
    auto helper = file.start_helper([&](const Channel& channel) {
        ConcludeAnswer a = facts;
        a.concluded = Replacement::conclude_step(made, judge_video, &a, &channel);
        channel.reply(&a, sizeof a);
    });
    if (!helper) return std::unexpected(fmt::format("cannot start a helper process: {}", helper.error()));
    return Conclusion(std::move(*helper), video, end, stopping, frames);
}

std::optional<Conclusion::Result> Conclusion::poll(std::chrono::milliseconds limit) {
    const Helper::State state = limit.count() > 0 ? helper_.wait(limit) : helper_.poll();
    if (state == Helper::State::Working) return std::nullopt;
    Result r;
    const auto a = state == Helper::State::Replied ? answer_of<ConcludeAnswer>(helper_.reply()) : std::nullopt;
    Replacement& file = *video_.file_;
    // Whatever came of it, the helper has done what was to be done with the
    // video: nothing of it is this one's to delete any more, and an end at
    // once has nothing more to say of it unless it is in place.
    const auto let_go = [&] {
        file.release();
        if (!video_.scratch_) return;
        if (r.kind == Result::Kind::Placed)
            video_.scratch_->settle(fmt::format("export: {} had been written{} before this end", files::shown(output_),
                                                r.cut_short ? ", cut short," : ""),
                                    std::nullopt);
        else
            video_.scratch_->settle({}, std::nullopt);
    };
    if (!a) {
        r.error = "the helper that judged the video ended without an answer";
        r.removed = false;
        let_go();
        return r;
    }
    const Replacement::Concluded& c = a->concluded;
    const Replacement::Removal removal = file.removal_of(c.removed);
    if (removal) r.note = removal.text();
    r.removed = !c.removed.file_stays && c.removed.error == 0;
    if (c.placing && c.placed.kind == Replacement::Placed::Kind::Cancelled) {
        r.kind = Result::Kind::Cancelled;
        let_go();
        return r;
    }
    if (!c.placing) {
        const auto whole = c.written.ok() ? ::export_::mp4::describe(a->found) : std::unexpected(file.text(c.written));
        const std::expected<std::uint64_t, std::string> bytes =
            whole ? std::expected<std::uint64_t, std::string>(whole->bytes) : std::unexpected(whole.error());
        r.kind = Result::Kind::Failed;
        r.error = judge(end_, bytes, stopping_, frames_).error;
        let_go();
        return r;
    }
    const auto whole = ::export_::mp4::describe(a->found);
    if (auto refused = file.refusal(c.placed)) {
        const std::string head = fmt::format("cannot put the video in place of {}: {}", files::shown(output_),
                                             refused->message);
        r.kind = Result::Kind::Failed;
        r.removed = false;
        if (refused->kept)
            r.error = fmt::format("{}; it is kept as {}", head, files::shown(*refused->kept));
        else
            r.error = fmt::format("{}; it could not be kept either ({}): it stays as {} until the next export to {} "
                                  "deletes it",
                                  head, *refused->unkept, files::shown(file.file()), files::shown(output_));
        let_go();
        return r;
    }
    r.kind = Result::Kind::Placed;
    r.bytes = whole ? whole->bytes : 0;
    r.frames = whole ? whole->frames : std::nullopt;
    r.cut_short = a->kind == Verdict::Kind::CutShort;
    let_go();
    return r;
}

}  // namespace desktop::export_
