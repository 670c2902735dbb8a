#pragma once
// Sending the local event log to the telemetry endpoint, and the install id
// that ties the uploads of one installation together.
//
// Files, all in the product's configuration folder `dir` (beside "events.jsonl"):
// - "events.sent": the byte offset in the log up to which lines were sent, in
//   decimal with a line feed; replaced whole, so a crash never loses it;
// - "install-id": 32 hexadecimal digits and a line feed, random, made by the
//   first pass and deleted when the user switches uploading off.
//
// A pass (`Uploader::start`) runs on a thread of its own ("telemetry-upload";
// Linux shows "telemetry-uploa") and posts the unsent, complete lines of the log
// in batches of at most 500 lines and 262,144 bytes, moving the cursor after
// each accepted batch. The main thread polls it without blocking. Stopping the
// pass (the user switched uploading off) aborts a request in flight and posts
// nothing further. A pass never deletes the id: it may be storing a new one
// when it is asked to stop, so its owner forgets the id once the pass has ended.
//
// libcurl must have been initialised for the process (`curl_global_init`)
// before a pass starts, and cleaned up only after every pass was joined.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/thread.hpp"

namespace telemetry::upload {

// Where a pass posts: an HTTPS URL whose path is "/v1/events", the roots the
// server's certificate must chain to (none: the system's), and one time limit
// for each whole request.
struct Endpoint {
    std::string url;
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds time_limit{15000};
};

// The result of one pass.
struct Outcome {
    struct Sent {
        std::uint64_t events = 0;  // lines sent in this pass
        std::uint64_t bytes = 0;   // request body bytes sent in this pass
    };
    struct NothingNew {};
    struct Failed {
        std::string reason;
    };
    std::variant<Sent, NothingNew, Failed> value;

    // "sent {} events ({} bytes)", "nothing new to send" or "could not send: {}".
    std::string describe() const;
};

// One request's worth of lines.
struct Batch {
    std::string body;         // whole lines, each with its line feed, in file order
    std::uint64_t count = 0;  // lines in `body`
    std::uint64_t end = 0;    // offset just after the last line examined (sent or skipped)
};

// The limits of one request.
inline constexpr std::uint64_t max_lines = 500;
inline constexpr std::uint64_t max_body = 262144;

// The reason of a pass stopped by its owner.
inline constexpr std::string_view switched_off = "uploading was switched off";

// The handle of one pass. Owned by the main thread; destroying it stops the
// pass and waits for its thread.
class Uploader {
public:
    // Starts the pass at once and returns. A thread that cannot be started is
    // reported by the first `poll` as "the upload thread ended early".
    static Uploader start(std::filesystem::path dir, std::filesystem::path log_path, Endpoint endpoint);

    Uploader(Uploader&&) noexcept;
    Uploader& operator=(Uploader&&) noexcept;
    ~Uploader();

    // Never blocks: none while the pass runs, else its outcome (after joining
    // its thread). Call it no more once it returned an outcome.
    std::optional<Outcome> poll();

    // Asks the pass to end as soon as it can, without waiting for it: the
    // outcome becomes a failure "uploading was switched off" unless it was
    // already decided.
    void request_stop();

private:
    struct Slot;
    Uploader(std::shared_ptr<Slot> slot, base::thread::Thread thread);

    std::shared_ptr<Slot> slot_;
    base::thread::Thread thread_;
};

// One whole pass: the install id, then batch after batch from the cursor
// until nothing is left, a request fails or `stop` is requested.
Outcome send_pending(const std::filesystem::path& dir, const std::filesystem::path& log_path,
                     const Endpoint& endpoint, const base::thread::Stop* stop = nullptr);

// The next batch from `cursor` (from 0 when the log is shorter than that: it
// was replaced or cut). None when no complete line is left; a batch with an
// empty body when only lines that are skipped were passed: blank lines and
// lines that are not one JSON value, not UTF-8, or longer than `max_body`.
// Reads sequentially, holding at most the batch and one line.
std::expected<std::optional<Batch>, std::string> next_batch(const std::filesystem::path& log_path,
                                                            std::uint64_t cursor);

// The stored offset; 0 when the file is missing, unreadable or not a number.
std::uint64_t read_cursor(const std::filesystem::path& dir);
// Replaces "events.sent" (creating `dir` when needed).
std::expected<void, std::string> write_cursor(const std::filesystem::path& dir, std::uint64_t offset);

// One POST of `body` with the install id; a reason text when it was not
// accepted. A stop request aborts the request ("uploading was switched off").
std::expected<void, std::string> post(const Endpoint& endpoint, std::string_view install_id, std::string_view body,
                                      const base::thread::Stop* stop = nullptr);

// The stored id when it is valid, else a new random one, stored first.
std::expected<std::string, std::string> install_id(const std::filesystem::path& dir);
// The stored id when it is valid, else none; never creates or changes the file.
// Cheap enough for the main thread: never blocks, reads at most 4 KiB of a
// regular file (anything else counts as no id).
std::optional<std::string> existing_install_id(const std::filesystem::path& dir);
// Deletes the stored id: true when a file was deleted, false when there was
// none (also success).
std::expected<bool, std::string> forget_install_id(const std::filesystem::path& dir);

}  // namespace telemetry::upload
