/*
 * Reads whole files or fixed-length prefixes, refusing anything but a regular file and turning
 * errno into a ReadError that carries its message. Both readers open through open_regular, which
 * reports the size fstat saw. read_capped uses that size only as a first guess and still checks
 * the bytes actually read against the cap; read_prefix needs exactly n bytes.
 */
#include "desktop/read_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace desktop {
namespace {

ReadError from_errno(int code) { return ReadError{code, std::strerror(code)}; }

std::string size_text(std::size_t cap) {
    // Only exact multiples are shortened: 1 << 20 gives "1 MiB", while 1536 gives "1536 bytes"
    // rather than a fraction of a KiB.
    if (cap >= (1u << 20) && cap % (1u << 20) == 0) return fmt::format("{} MiB", cap >> 20);
    if (cap >= (1u << 10) && cap % (1u << 10) == 0) return fmt::format("{} KiB", cap >> 10);
    return fmt::format("{} bytes", cap);
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Closes the descriptor when it leaves scope; a move leaves -1 behind, so the descriptor is closed
// only once.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens without blocking (a FIFO without a writer would otherwise hang) and
// refuses everything that is not a regular file.
std::expected<Fd, ReadError> open_regular(const std::filesystem::path& path, off_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(from_errno(errno));
    Fd f{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(from_errno(errno));
    if (!S_ISREG(st.st_mode)) {
        const char* kind = kind_of(st.st_mode);
        // A directory gets its own short message, and the other kinds are named in brackets.
        std::string message = S_ISDIR(st.st_mode) ? std::string("is a directory")
                                                   : fmt::format("not a regular file ({})", kind);
        // Code 0 marks errors that do not come from errno.
        return std::unexpected(ReadError{0, message});
    }
    *size = st.st_size;
    return f;
}

}  // namespace

std::expected<std::string, ReadError> read_capped(const std::filesystem::path& path, std::size_t cap) {
    off_t size = 0;
    auto f = open_regular(path, &size);
    if (!f) return std::unexpected(f.error());
    const auto too_large = [&] { return ReadError{0, fmt::format("larger than the {} limit", size_text(cap))}; };
    // The size fstat reports is checked first, so a file already over the cap is refused without
    // reading it.
    if (size < 0 || static_cast<unsigned long long>(size) > cap) return std::unexpected(too_large());
    std::string data;
    data.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // The file may grow while it is read: read on until end of file, never past cap + 1.
    for (;;) {
        if (done == data.size()) {
            if (data.size() > cap) return std::unexpected(too_large());
            // The buffer doubles, starting at 4096 bytes and never going beyond cap + 1. With cap
            // 10000 and a reported size of 0, it goes 4096, 8192, 10001, and filling all 10001
            // bytes proves the file is over the cap.
            data.resize(std::min(cap + 1, std::max<std::size_t>(data.size() * 2, 4096)));
        }
        const ssize_t n = ::read(f->fd, data.data() + done, data.size() - done);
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

std::expected<std::string, ReadError> read_prefix(const std::filesystem::path& path, std::size_t n) {
    off_t size = 0;
    auto f = open_regular(path, &size);
    if (!f) return std::unexpected(f.error());
    std::string data(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(f->fd, data.data() + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        // Reaching end of file before n bytes is an error, not a shorter result; bytes past n are
        // never read.
        if (r == 0) return std::unexpected(ReadError{0, "file is too short"});
        done += static_cast<std::size_t>(r);
    }
    return data;
}

}  // namespace desktop
