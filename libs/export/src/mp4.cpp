#include "export/mp4.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"

namespace export_::mp4 {

namespace {

std::uint64_t big_endian(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Exactly `n` bytes at `offset`; the system's text, or a note that the file
// changed under the check (it is shorter than its size said a moment ago).
std::expected<void, std::string> read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (r == 0) return std::unexpected(std::string("it changed while it was read"));
        got += static_cast<std::size_t>(r);
    }
    return {};
}

// "it has no moov box", "it has no ftyp or moov box", "it has no ftyp, moov or mdat box".
std::string missing(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
        list += names[i];
    }
    return fmt::format("it has no {} box", list);
}

}  // namespace

std::expected<std::uint64_t, std::string> check(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return std::unexpected(std::string("the file is empty"));

    static constexpr std::array<std::string_view, 3> kNeeded = {"ftyp", "moov", "mdat"};
    std::array<bool, 3> seen{};
    for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t left = size - at;
        unsigned char head[16];
        if (left < 8) return std::unexpected(fmt::format("its last box header is cut short: {} of 8 bytes", left));
        if (auto r = read_at(fd, at, head, 8); !r) return std::unexpected(r.error());
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        const std::string shown = base::text::escaped(type);
        std::uint64_t header = 8;
        std::uint64_t box = big_endian(head, 4);
        if (box == 1) {
            header = 16;
            if (left < header)
                return std::unexpected(
                    fmt::format("its last box header ({}) is cut short: {} of {} bytes", shown, left, header));
            if (auto r = read_at(fd, at + 8, head + 8, 8); !r) return std::unexpected(r.error());
            box = big_endian(head + 8, 8);
        } else if (box == 0) {
            box = left;  // to the end of the file
        }
        if (box < header)
            return std::unexpected(fmt::format("its box ({}) at byte {} claims {} bytes, less than its {}-byte header",
                                               shown, at, box, header));
        if (box > left) return std::unexpected(fmt::format("its last box ({}) is cut short: {} of {} bytes", shown, left, box));
        for (std::size_t i = 0; i < kNeeded.size(); ++i)
            if (type == kNeeded[i]) seen[i] = true;
        at += box;
    }
    std::vector<std::string_view> absent;
    for (std::size_t i = 0; i < kNeeded.size(); ++i)
        if (!seen[i]) absent.push_back(kNeeded[i]);
    if (!absent.empty()) return std::unexpected(missing(absent));
    return size;
}

std::expected<std::uint64_t, std::string> check(const std::filesystem::path& path) {
    const auto fd = base::file::open_regular(path);
    if (!fd) return std::unexpected(fd.error().message);
    return check(fd->get());
}

}  // namespace export_::mp4
