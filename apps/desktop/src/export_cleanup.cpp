// The clean-ups of an export that ended without its video in place: the
// encoder's stop and the partial video's deletion (Teardown), and what is left
// of them once their job has gone (Cleanups), each said once it is done.

#include "desktop/export_cleanup.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/bounded.hpp"
#include "base/log.hpp"
#include "desktop/files.hpp"
#include "desktop/window.hpp"

namespace desktop::export_ {
namespace {

using std::chrono::milliseconds;

// How often the exit looks again at the clean-ups it waits for.
constexpr milliseconds kExitLook{10};

std::shared_ptr<spdlog::logger> log() { return base::log::named("desktop::export"); }

long long whole_seconds(milliseconds limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

// What a teardown's end means for the outcome its job ended with, logged:
// the partial video deleted, or what stays of it.
Outcome after_teardown(const Outcome& ended, const fs::path& video, const PartialVideo::Gone& gone) {
    if (gone.stays) log()->warn("export: {}", *gone.stays);
    else if (!video.empty()) log()->info("export: {} deleted", files::shown(video));
    if (const auto* cancelled = std::get_if<Outcome::Cancelled>(&ended.value))
        return Outcome{Outcome::Cancelled{cancelled->path, gone.stays}};
    const auto* failed = std::get_if<Outcome::Failed>(&ended.value);
    std::string error = failed ? failed->error : std::string();
    if (gone.stays) error += (error.empty() ? "" : "\n") + *gone.stays;
    return Outcome{Outcome::Failed{std::move(error)}};
}

}  // namespace

Teardown::Teardown(std::unique_ptr<::export_::Encoder> encoder, PartialVideo video, Instant now)
    : video_(std::move(video)), path_(video_.path()), encoded_(encoder != nullptr), since_(now) {
    if (encoder) encoder_ = std::make_shared<std::unique_ptr<::export_::Encoder>>(std::move(encoder));
    stopped(false);
}

Teardown::~Teardown() {
    // The encoder goes before its file: a deletion under a running encoder
    // would leave what it writes next.
    if (!removing_) stopped(true);
}

bool Teardown::stopped(bool wait) {
    if (encoder_) {
        auto encoder = encoder_;
        auto thread = base::thread::Thread::start("export stop", [encoder](const base::thread::Stop&) {
            encoder->reset();
            window::wake();
        });
        if (thread) {
            stopping_ = std::move(*thread);
            encoder_.reset();
        } else if (wait) {
            encoder_->reset();  // no thread to spare, and the exit may wait: stopped here
            encoder_.reset();
        } else {
            return false;  // tried again at the next look
        }
    }
    if (wait) stopping_.stop();  // ends within the kill's bound
    return stopping_.finished();
}

void Teardown::begin_deletion() {
    video_.begin_remove();
    removing_ = true;
    since_ = Clock::now();
}

void Teardown::stop_now() {
    if (removing_) return;
    stopped(true);
    begin_deletion();
}

std::optional<PartialVideo::Gone> Teardown::poll(milliseconds limit) {
    if (!removing_ && limit.count() > 0) stop_now();
    if (!removing_) {
        if (!stopped(false)) return std::nullopt;
        begin_deletion();
    }
    return video_.removed(limit);
}

std::string Teardown::leave() {
    stop_now();
    video_.leave();
    return fmt::format("{}: the storage did not answer within {} s; it is deleted when it answers",
                       files::shown(path_), whole_seconds(base::bounded::kCallLimit));
}

Cleanups::~Cleanups() {
    for (Entry& e : entries_)
        if (auto* teardown = std::get_if<Teardown>(&e.work)) teardown->leave();
}

std::uint64_t Cleanups::add(Teardown teardown, const Outcome& ended) {
    Entry e;
    e.work = std::move(teardown);
    e.ended = ended;
    return keep(std::move(e));
}

std::uint64_t Cleanups::add(Conclusion conclusion, ConclusionFacts facts) {
    Entry e;
    e.work = std::move(conclusion);
    e.facts = std::move(facts);
    return keep(std::move(e));
}

std::uint64_t Cleanups::keep(Entry entry) {
    entry.ticket = next_ticket_++;
    entries_.push_back(std::move(entry));
    return entries_.back().ticket;
}

std::optional<Outcome> Cleanups::look(Entry& entry, milliseconds limit) {
    if (auto* teardown = std::get_if<Teardown>(&entry.work)) {
        auto gone = teardown->poll(limit);
        if (!gone) return std::nullopt;
        return after_teardown(entry.ended, teardown->video(), *gone);
    }
    auto result = std::get<Conclusion>(entry.work).poll(limit);
    if (!result) return std::nullopt;
    return outcome_of(*result, entry.facts);
}

std::vector<Cleanups::Done> Cleanups::poll() {
    std::vector<Done> done;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (auto outcome = look(*it, milliseconds(0))) {
            done.push_back({it->ticket, std::move(*outcome)});
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

void Cleanups::finish_at_exit() {
    // Every encoder stopped first (each within its kill's bound), so that
    // the deletions all wait for the storage together.
    for (Entry& e : entries_)
        if (auto* teardown = std::get_if<Teardown>(&e.work)) teardown->stop_now();
    const Instant until = Clock::now() + base::bounded::kCallLimit;
    for (;;) {
        poll();  // each done is logged as it comes
        if (entries_.empty() || Clock::now() >= until) break;
        std::this_thread::sleep_for(kExitLook);
    }
    for (Entry& e : entries_) {
        if (auto* teardown = std::get_if<Teardown>(&e.work)) {
            log()->warn("export: {}", teardown->leave());
        } else {
            log()->warn("export: the output's storage did not answer the cancel within {} s; a helper process "
                        "deletes the video once it answers, unless it has put it in place already",
                        whole_seconds(base::bounded::kCallLimit));
        }
    }
    entries_.clear();
}

}  // namespace desktop::export_
