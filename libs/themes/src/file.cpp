/*
 * Reads a theme file into memory under fixed limits. It opens the file without blocking and checks
 * the open descriptor for a regular file no larger than max_size. It then reads in 16 KiB chunks
 * and validates the whole text as UTF-8. Each failure returns a short message, and Fd closes the
 * descriptor on every return path.
 */
#include "themes/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace themes::file {
namespace {

bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The lead byte sets the length; C0, C1 and F5..FF are refused as leads.
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                   : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // A sequence cut off at the end is refused before any byte past n is read.
        if (len == 0 || i + len > n) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // This refuses overlong forms, surrogates and code points above U+10FFFF; for example E0
        // 80 80 decodes to 0, below 0x800, and is refused.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

// Closes on scope exit; the -1 from a failed open is left alone.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::string, std::string> read(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO or device put in place of a theme cannot hang the program.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    // fstat runs on the opened descriptor, so the checks apply to the file actually read.
    if (::fstat(f.fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (st.st_size > static_cast<off_t>(max_size)) return std::unexpected(std::string("larger than 64 KiB"));
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t got = ::read(f.fd, buf, sizeof buf);
        if (got < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        // The file may have grown since it was measured.
        if (text.size() > max_size) return std::unexpected(std::string("larger than 64 KiB"));
    }
    // Validation waits for the whole text because a multi-byte sequence can straddle two chunks.
    if (!valid_utf8(text)) return std::unexpected(std::string("not valid UTF-8"));
    return text;
}

}  // namespace themes::file
