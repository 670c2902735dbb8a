// One upload pass and the handle the main thread polls it through.

#include "telemetry/upload.hpp"

#include <mutex>

namespace telemetry::upload {
namespace {

Outcome failed(std::string reason) { return Outcome{Outcome::Failed{std::move(reason)}}; }

bool stopped(const base::thread::Stop* stop) { return stop && stop->requested(); }

Outcome send_batches(const std::filesystem::path& dir, const std::filesystem::path& log_path,
                     const Endpoint& endpoint, const std::string& id, const base::thread::Stop* stop) {
    std::uint64_t cursor = read_cursor(dir), events = 0, bytes = 0;
    for (;;) {
        // Checked before each batch, so a stop between posts ends the pass without another
        // request; the cursor already written is kept.
        if (stopped(stop)) return failed(std::string(switched_off));
        auto batch = next_batch(log_path, cursor);
        if (!batch) return failed("cannot read " + log_path.string() + ": " + batch.error());
        // An empty optional means no complete line lies past the cursor; the pass reports Sent
        // only if this pass posted at least one event.
        if (!*batch) {
            if (events > 0) return Outcome{Outcome::Sent{events, bytes}};
            return Outcome{Outcome::NothingNew{}};
        }
        const Batch& b = **batch;
        // A batch made only of skipped lines has count 0 and is not posted, yet its end is still
        // written so the cursor moves past those lines.
        if (b.count > 0) {
            // A failure leaves the cursor where it is: these lines are offered again next time.
            if (auto sent = post(endpoint, id, b.body, stop); !sent) return failed(sent.error());
        }
        // The cursor is written only after a successful post; if this write fails, the posted
        // lines are offered again on a later pass.
        if (auto kept = write_cursor(dir, b.end); !kept) return failed("sent but could not remember it: " + kept.error());
        events += b.count;
        bytes += b.body.size();
        cursor = b.end;
    }
}

}  // namespace

std::string Outcome::describe() const {
    if (const auto* s = std::get_if<Sent>(&value))
        return "sent " + std::to_string(s->events) + " events (" + std::to_string(s->bytes) + " bytes)";
    if (std::holds_alternative<NothingNew>(value)) return "nothing new to send";
    // Sent and NothingNew are ruled out above, so Failed is the only alternative left and std::get
    // cannot throw here.
    return "could not send: " + std::get<Failed>(value).reason;
}

Outcome send_pending(const std::filesystem::path& dir, const std::filesystem::path& log_path,
                     const Endpoint& endpoint, const base::thread::Stop* stop) {
    // The id is read or made before any batch is read; without one nothing is posted.
    auto id = install_id(dir);
    if (!id) return failed("no install id: " + id.error());
    return send_batches(dir, log_path, endpoint, *id, stop);
}

// What the pass hands back: its outcome, once, under a lock.
struct Uploader::Slot {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    // Lets poll tell a finished pass that left no outcome apart from one still running.
    bool ended = false;  // the pass is over, with or without an outcome
};

Uploader::Uploader(std::shared_ptr<Slot> slot, base::thread::Thread thread)
    : slot_(std::move(slot)), thread_(std::move(thread)) {}
Uploader::Uploader(Uploader&&) noexcept = default;
Uploader& Uploader::operator=(Uploader&&) noexcept = default;
Uploader::~Uploader() = default;

Uploader Uploader::start(std::filesystem::path dir, std::filesystem::path log_path, Endpoint endpoint) {
    auto slot = std::make_shared<Slot>();
    auto thread = base::thread::Thread::start(
        "telemetry-upload", [slot, dir = std::move(dir), log_path = std::move(log_path),
                             endpoint = std::move(endpoint)](const base::thread::Stop& stop) {
            Outcome outcome = send_pending(dir, log_path, endpoint, &stop);
            // outcome and ended are set together under the lock, so poll sees both or neither.
            std::lock_guard lock(slot->mutex);
            slot->outcome = std::move(outcome);
            slot->ended = true;
        });
    if (!thread) {
        // No thread shares the slot yet, so no lock is taken; outcome stays empty, so the first
        // poll reports that the thread ended early.
        slot->ended = true;  // no pass will ever answer
        return Uploader(std::move(slot), base::thread::Thread());
    }
    return Uploader(std::move(slot), std::move(*thread));
}

std::optional<Outcome> Uploader::poll() {
    std::optional<Outcome> outcome;
    {
        std::lock_guard lock(slot_->mutex);
        if (!slot_->ended) return std::nullopt;
        // Moving the outcome out of the slot hands it to the caller once.
        outcome = std::move(slot_->outcome);
    }
    thread_.stop();  // the body has returned or is returning: this join is short
    if (!outcome) return failed("the upload thread ended early");
    return outcome;
}

// Only asks; the running pass sees the request through its Stop, and poll must still be called to
// collect the outcome.
void Uploader::request_stop() { thread_.request_stop(); }

}  // namespace telemetry::upload
