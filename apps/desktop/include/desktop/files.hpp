#pragma once
// Path helpers for display and the recent list, the native file dialogs (the
// zenity program, polled and never waited for) and asking the file manager to
// show a written file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "process/child.hpp"

namespace desktop::files {

namespace fs = std::filesystem;

// The last component when it is a normal name, else the whole path, as `shown`.
std::string file_name(const fs::path& path);
// The whole path as UTF-8 text for logs and notices (base::file::shown).
using base::file::shown;
// "{name}: {notes} notes, {m}:{ss}".
std::string summary(const fs::path& path, std::uint64_t notes, double seconds);
// The path made absolute without touching the file system ("." dropped, ".." kept).
std::string key(const fs::path& path);
// "file://" and the percent-encoded absolute path.
std::string file_uri(const fs::path& path);
// The path's text with its extension replaced by (or given) `ext`.
std::string with_extension(const fs::path& path, const char* ext);

// The recent list, most recent first: `key` moves to the front, once, and the
// list keeps at most 8 entries.
void remember(std::vector<std::string>& recent, const std::string& key);
// Every entry equal to `key` leaves the list.
void forget(std::vector<std::string>& recent, const std::string& key);
// Whether the path's metadata cannot be read (the file is gone or unreachable),
// so its recent entry is forgotten.
bool gone(const fs::path& path);

enum class DialogPurpose : std::uint8_t {
    OpenMidi = 0,
    SaveVideo = 1,
    ChooseAudio = 2,
};

// What a native dialog is asked to show.
struct DialogSpec {
    std::string title;
    struct Filter {
        std::string name;
        std::vector<std::string> patterns;  // "*.mid", "*"
    };
    std::vector<Filter> filters;
    bool save = false;
    std::optional<fs::path> folder;         // starting folder
    std::optional<std::string> file_name;   // suggested name of a save dialog
};

// The starting folder becomes the parent of `path`, as its name says: nothing
// looks at it. It may be on a share that stopped answering, where any look
// would hold the main thread and the window with it; the dialog, a program
// of its own, copes with a folder that is missing or is no folder.
DialogSpec in_folder_of(DialogSpec spec, const std::optional<fs::path>& path);

// The answer of a running dialog program, polled without blocking.
class Pick {
public:
    // The dialog program, listed in `children` (the run's).
    static std::expected<Pick, std::string> start(const DialogSpec& spec,
                                                  std::shared_ptr<process::Children> children = nullptr);
    // None while the dialog is open; then the chosen path, or none when it was
    // closed without a file.
    std::optional<std::optional<fs::path>> poll();

private:
    explicit Pick(process::Child child) : child_(std::move(child)) {}
    process::Child child_;
    std::string out_;
};

// The one pending native dialog.
struct Dialog {
    std::optional<DialogPurpose> purpose;
    std::optional<Pick> pick;
};

// The argument vector that runs the dialog program for `spec`.
std::vector<std::string> dialog_command(const DialogSpec& spec);

// Threads that ask the file manager to show a file. The caller does not wait for
// them; finished ones are dropped at the next request. When the owner goes, each
// is stopped and joined at once, never waiting for a file manager: a D-Bus call
// still running is killed with its group; an xdg-open still running (it may be
// the file manager's own window) is let go and outlives the program.
class Reveals {
public:
    Reveals() = default;
    Reveals(Reveals&&) noexcept = default;
    Reveals& operator=(Reveals&&) noexcept = default;
    ~Reveals();

    // Tries the three show-item commands in turn on a thread, each waited for
    // until it ends or the thread is stopped, and listed in `children` (the
    // run's) while it runs; none starts after a stop. Silent in every case.
    void reveal(const fs::path& path, std::shared_ptr<process::Children> children = nullptr);
    // The commands tried, in order.
    static std::vector<std::vector<std::string>> commands(const fs::path& path);
    // Drops the finished threads and counts the rest.
    std::size_t running();

private:
    std::vector<base::thread::Thread> threads_;
};

}  // namespace desktop::files
