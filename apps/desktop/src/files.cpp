#include "desktop/files.hpp"

#include <algorithm>
#include <cmath>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace desktop::files {

std::string file_name(const fs::path& path) {
    // The last component that is not empty (a trailing slash) and not ".".
    std::optional<fs::path> last;
    bool only_dot = true;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        only_dot = false;
        last = part;
    }
    if (only_dot || !last || *last == ".." || *last == path.root_directory() || *last == path.root_name())
        return shown(path);
    return shown(*last);
}

std::string summary(const fs::path& path, std::uint64_t notes, double seconds) {
    std::uint64_t whole = 0;
    if (seconds > 0) {
        const double r = std::round(seconds);
        whole = r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(r);
    }
    return fmt::format("{}: {} notes, {}:{:02}", file_name(path), notes, whole / 60, whole % 60);
}

namespace {

std::optional<fs::path> absolute_lexical(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    fs::path base;
    if (path.is_relative()) {
        std::error_code ec;
        base = fs::current_path(ec);
        if (ec) return std::nullopt;
    }
    fs::path joined = path.is_relative() ? base / path : path;
    fs::path out;
    for (const auto& part : joined) {
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

}  // namespace

std::string key(const fs::path& path) {
    auto abs = absolute_lexical(path);
    return base::utf8::lossy(abs ? abs->native() : path.native());
}

std::string file_uri(const fs::path& path) {
    if (path.empty()) return "";
    const std::string text = key(path);
    std::string out = "file://";
    for (unsigned char c : text) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                          c == '.' || c == '/' || c == '_' || c == '~';
        if (keep) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string with_extension(const fs::path& path, const char* ext) {
    fs::path p = path;
    p.replace_extension(ext);
    return base::utf8::lossy(p.native());
}

void remember(std::vector<std::string>& recent, const std::string& key) {
    forget(recent, key);
    recent.insert(recent.begin(), key);
    if (recent.size() > 8) recent.resize(8);
}

void forget(std::vector<std::string>& recent, const std::string& key) {
    recent.erase(std::remove(recent.begin(), recent.end(), key), recent.end());
}

bool gone(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return static_cast<bool>(ec);
}

DialogSpec in_folder_of(DialogSpec spec, const std::optional<fs::path>& path) {
    if (!path) return spec;
    if (fs::path parent = path->parent_path(); !parent.empty()) spec.folder = std::move(parent);
    return spec;
}

std::vector<std::string> dialog_command(const DialogSpec& spec) {
    std::vector<std::string> argv = {"zenity", "--file-selection", "--title=" + spec.title};
    if (spec.save) {
        argv.push_back("--save");
        argv.push_back("--confirm-overwrite");
    }
    for (const auto& f : spec.filters) {
        std::string filter = "--file-filter=" + f.name + " |";
        for (const auto& p : f.patterns) filter += " " + p;
        argv.push_back(filter);
    }
    std::string start;
    if (spec.folder) start = spec.folder->native() + "/";
    if (spec.file_name) start += *spec.file_name;
    if (!start.empty()) argv.push_back("--filename=" + start);
    return argv;
}

std::expected<Pick, std::string> Pick::start(const DialogSpec& spec, std::shared_ptr<process::Children> children) {
    auto child = process::Child::spawn(dialog_command(spec), {process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null},
                                       {}, std::move(children));
    if (!child) return std::unexpected(child.error());
    return Pick(std::move(*child));
}

std::optional<std::optional<fs::path>> Pick::poll() {
    child_.read_available(out_);
    const auto status = child_.try_wait();
    if (!status) return std::nullopt;
    child_.read_available(out_);  // what arrived between the read and the exit
    const bool ok = *status >= 0 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == '\r')) out_.pop_back();
    if (!ok || out_.empty()) return std::optional<fs::path>{};
    return std::optional<fs::path>{fs::path(out_)};
}

std::vector<std::vector<std::string>> Reveals::commands(const fs::path& path) {
    const std::string uri = file_uri(path);
    fs::path parent = path.parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.native();
    return {
        {"gdbus", "call", "--session", "--timeout", "3", "--dest", "org.freedesktop.FileManager1", "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""},
        {"dbus-send", "--session", "--print-reply", "--reply-timeout=3000", "--dest=org.freedesktop.FileManager1",
         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"},
        {"xdg-open", folder},
    };
}

std::size_t Reveals::running() {
    std::erase_if(threads_, [](const base::thread::Thread& t) { return t.finished(); });
    return threads_.size();
}

Reveals::~Reveals() {
    // Every stop first, so the joins that follow wait for none of them in turn.
    for (auto& t : threads_) t.request_stop();
}

void Reveals::reveal(const fs::path& path, std::shared_ptr<process::Children> children) {
    running();
    auto thread = base::thread::Thread::start("reveal", [cmds = commands(path), children = std::move(children)](
                                                            const base::thread::Stop& stop) {
        for (std::size_t i = 0; i < cmds.size(); ++i) {
            // Checked before every route: one that failed, or ended as the stop
            // came (the wait counts such an end as the end), must not lead to the
            // next, which could open a file manager after the program has gone.
            if (stop.requested()) return;
            auto child = process::Child::spawn(cmds[i], {}, {}, children);
            if (!child) continue;
            const auto status = child->wait_unless(stop.fd());
            if (!status) continue;  // the wait failed: the child goes with its group, the next route is tried
            if (!*status) {
                // Stopped: the program is ending and does not wait. The last
                // route, xdg-open, may be running the file manager itself (it does
                // outside a desktop session): the user asked for that window, so
                // it stays open, let go in its own group. A D-Bus call still
                // running is only ours and goes with its group.
                if (i + 1 == cmds.size()) child->release();
                return;
            }
            if (WIFEXITED(**status) && WEXITSTATUS(**status) == 0) return;
        }
    });
    // No thread: the attempt is silently dropped, as every failure here is.
    if (thread) threads_.push_back(std::move(*thread));
}

}  // namespace desktop::files
