#include "base/file.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace base::file {

std::string shown(const std::filesystem::path& path) { return text::escaped(path.native()); }

bool regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

ReadError from_errno(int code) { return ReadError{code, std::strerror(code)}; }

std::string size_text(std::size_t cap) {
    if (cap >= (1u << 20) && cap % (1u << 20) == 0) return std::to_string(cap >> 20) + " MiB";
    if (cap >= (1u << 10) && cap % (1u << 10) == 0) return std::to_string(cap >> 10) + " KiB";
    return std::to_string(cap) + " bytes";
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::expected<Fd, ReadError> open_sized(const std::filesystem::path& path, off_t* size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(from_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(from_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{0, "is a directory"});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ReadError{0, std::string("not a regular file (") + kind_of(st.st_mode) + ")"});
    *size = st.st_size;
    return fd;
}

// Writes all of `data`; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<Fd, ReadError> open_regular(const std::filesystem::path& path) {
    off_t size = 0;
    return open_sized(path, &size);
}

std::expected<std::string, ReadError> read_capped(const std::filesystem::path& path, std::size_t cap) {
    off_t size = 0;
    auto fd = open_sized(path, &size);
    if (!fd) return std::unexpected(fd.error());
    const auto too_large = [&] { return ReadError{0, "larger than the " + size_text(cap) + " limit"}; };
    if (size < 0 || static_cast<unsigned long long>(size) > cap) return std::unexpected(too_large());
    std::string data;
    // One byte past the size tells whether the file grew while it is read,
    // without a buffer twice the file's size.
    data.resize(static_cast<std::size_t>(size) + 1);
    std::size_t done = 0;
    // A file that grows is read on until its end, never past cap + 1.
    for (;;) {
        if (done == data.size()) {
            if (data.size() > cap) return std::unexpected(too_large());
            data.resize(std::min(cap + 1, std::max<std::size_t>(data.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd->get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > cap) return std::unexpected(too_large());
    data.resize(done);
    return data;
}

std::expected<std::string, ReadError> read_text(const std::filesystem::path& path, std::size_t cap) {
    auto text = read_capped(path, cap);
    if (text && !utf8::valid(*text)) return std::unexpected(ReadError{0, "stream did not contain valid UTF-8"});
    return text;
}

std::expected<std::string, ReadError> read_prefix(const std::filesystem::path& path, std::size_t n) {
    off_t size = 0;
    auto fd = open_sized(path, &size);
    if (!fd) return std::unexpected(fd.error());
    std::string data(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd->get(), data.data() + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        if (r == 0) return std::unexpected(ReadError{0, "file is too short"});
        done += static_cast<std::size_t>(r);
    }
    return data;
}

namespace {

// Where a write to `path` lands: the final target of a symbolic link (a link
// kept by a dotfile manager stays a link), else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    std::error_code ec;
    // Bounded like the system's own resolution; a loop is left to fail at open.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(target, ec); ++hops) {
        const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

// A temporary sibling no other writer uses: the target's name, the process id,
// random hex digits, ".tmp" and `tail`. Created exclusively, so two writers
// never share one.
std::expected<std::pair<Fd, std::filesystem::path>, std::string> create_temporary(
    const std::filesystem::path& target, std::string_view tail = {}) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[4] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            const unsigned long long t = static_cast<unsigned long long>(::clock());
            for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(t >> (8 * i));
        }
        std::string suffix = ".";
        suffix += std::to_string(::getpid());
        suffix += '-';
        for (unsigned char b : random) {
            suffix += hex[b >> 4];
            suffix += hex[b & 15];
        }
        std::filesystem::path tmp = target;
        tmp += suffix + ".tmp";
        tmp += std::string(tail);
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd) return std::pair{std::move(fd), std::move(tmp)};
        if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    }
    return std::unexpected(std::string(std::strerror(EEXIST)));
}

// Renames `tmp` over `target`, then flushes the folder so that the rename
// survives a crash. Best effort: the new file is in place either way, and
// some file systems refuse to fsync a folder.
std::expected<void, std::string> rename_over(const std::filesystem::path& tmp, const std::filesystem::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return {};
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path target = write_target(path);
    auto made = create_temporary(target);
    if (!made) return std::unexpected(made.error());
    auto& [fd, tmp] = *made;
    // Until the rename, a failure takes the temporary file away again, so a full
    // disk does not gather one per save. A failed rename keeps it: it holds the
    // whole new text.
    const auto discard = [&](std::string error) {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto wrote = write_all(fd.get(), data); !wrote) return discard(wrote.error());
    if (::fsync(fd.get()) != 0) return discard(std::strerror(errno));
    // close() reports a late write error on some file systems (NFS): not ignored.
    if (::close(fd.release()) != 0) return discard(std::strerror(errno));
    return rename_over(tmp, target);
}

std::expected<Replacement, std::string> reserve_replacement(const std::filesystem::path& path) {
    Replacement r;
    r.target = write_target(path);
    auto made = create_temporary(r.target, r.target.extension().native());
    if (!made) return std::unexpected(made.error());
    r.temporary = std::move(made->second);
    return r;
}

std::expected<void, std::string> put_in_place(const Replacement& replacement) {
    return rename_over(replacement.temporary, replacement.target);
}

namespace {

// The process id in the name of a temporary file of this writer's kind
// ("{name}.{pid}-{8 hex digits}.tmp", or a replacement's, which ends in
// ".tmp{ext}" with the target's extension) beside a target named `name`.
std::optional<pid_t> writer_of(std::string_view file, std::string_view name, std::string_view ext) {
    if (!file.starts_with(name)) return std::nullopt;
    file.remove_prefix(name.size());
    if (!ext.empty() && file.ends_with(ext) && file.substr(0, file.size() - ext.size()).ends_with(".tmp"))
        file.remove_suffix(ext.size());
    if (!file.ends_with(".tmp")) return std::nullopt;
    file.remove_suffix(4);
    if (file.size() < 11 || file.front() != '.' || file[file.size() - 9] != '-') return std::nullopt;
    const std::string_view digits = file.substr(1, file.size() - 10), random = file.substr(file.size() - 8);
    if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
    pid_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : random)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return pid;
}

}  // namespace

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::filesystem::path> remove_named_by_process(
    const std::filesystem::path& folder, const std::function<std::optional<pid_t>(std::string_view)>& owner,
    const std::function<bool(pid_t)>& remove) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        const auto pid = owner(p.filename().native());
        if (!pid || !remove(*pid)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(p.c_str()) == 0) removed.push_back(p);
    }
    return removed;
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path) {
    const std::filesystem::path target = write_target(path);
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    const std::string name = target.filename().string(), ext = target.extension().string();
    return remove_named_by_process(
        folder, [&](std::string_view file) { return writer_of(file, name, ext); }, process_gone);
}

bool has_temporary_sibling(const std::filesystem::path& path) {
    const std::filesystem::path target = write_target(path);
    const std::string prefix = target.filename().string() + ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".tmp")) return true;
    }
    return false;
}

}  // namespace base::file
