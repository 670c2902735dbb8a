#include "export/mp4.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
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

// The child boxes of a box whose body is [begin, end): each one's type and
// body, until `each` says to stop. False when they do not tile the body, a
// read fails, or there are more than `budget` of them in all (it counts down
// across calls): a count from boxes that do not nest as they claim is none.
bool children(int fd, std::uint64_t begin, std::uint64_t end, int& budget,
              const std::function<bool(std::string_view type, std::uint64_t begin, std::uint64_t end)>& each) {
    for (std::uint64_t at = begin; at < end;) {
        if (--budget < 0 || end - at < 8) return false;
        unsigned char head[16];
        if (!read_at(fd, at, head, 8)) return false;
        std::uint64_t header = 8, box = big_endian(head, 4);
        if (box == 1) {
            header = 16;
            if (end - at < header || !read_at(fd, at + 8, head + 8, 8)) return false;
            box = big_endian(head + 8, 8);
        } else if (box == 0) {
            box = end - at;
        }
        if (box < header || box > end - at) return false;
        if (!each(std::string_view(reinterpret_cast<const char*>(head + 4), 4), at + header, at + box)) return false;
        at += box;
    }
    return true;
}

// The 32-bit field `offset` bytes into a body that ends at `end`.
std::optional<std::uint64_t> field(int fd, std::uint64_t at, std::uint64_t offset, std::uint64_t end) {
    unsigned char b[4];
    if (end - at < offset + 4 || !read_at(fd, at + offset, b, 4)) return std::nullopt;
    return big_endian(b, 4);
}

// The frames of the one video track in the `moov` body [begin, end).
std::optional<std::uint64_t> video_frames(int fd, std::uint64_t begin, std::uint64_t end) {
    // Far more than any encoder writes (a track has a dozen boxes), and few
    // enough reads however `moov` is made.
    int budget = 4096;
    int tracks = 0;
    std::optional<std::uint64_t> frames;
    const auto within = [&](std::string_view want, std::uint64_t b, std::uint64_t e, const auto& inner) {
        return children(fd, b, e, budget, [&](std::string_view type, std::uint64_t cb, std::uint64_t ce) {
            return type != want || inner(cb, ce);
        });
    };
    const bool walked = within("trak", begin, end, [&](std::uint64_t tb, std::uint64_t te) {
        return within("mdia", tb, te, [&](std::uint64_t mb, std::uint64_t me) {
            bool video = false;
            std::optional<std::uint64_t> samples;
            // hdlr: version and flags, pre_defined, then the handler type.
            const bool ok = children(fd, mb, me, budget, [&](std::string_view type, std::uint64_t b, std::uint64_t e) {
                if (type == "hdlr") {
                    unsigned char handler[4];
                    if (e - b < 12 || !read_at(fd, b + 8, handler, 4)) return false;
                    video = std::string_view(reinterpret_cast<const char*>(handler), 4) == "vide";
                    return true;
                }
                if (type != "minf") return true;
                return within("stbl", b, e, [&](std::uint64_t sb, std::uint64_t se) {
                    return children(fd, sb, se, budget, [&](std::string_view t, std::uint64_t b2, std::uint64_t e2) {
                        // stsz: version and flags, sample_size, sample_count;
                        // stz2: version and flags, reserved and field_size, sample_count.
                        if (t != "stsz" && t != "stz2") return true;
                        samples = field(fd, b2, 8, e2);
                        return samples.has_value();
                    });
                });
            });
            if (!ok) return false;
            if (video) {
                ++tracks;
                frames = samples;
            }
            return true;
        });
    });
    if (!walked || tracks != 1) return std::nullopt;
    return frames;
}

}  // namespace

std::expected<Whole, std::string> check(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return std::unexpected(std::string("the file is empty"));

    static constexpr std::array<std::string_view, 3> kNeeded = {"ftyp", "moov", "mdat"};
    std::array<bool, 3> seen{};
    std::optional<std::uint64_t> frames;
    bool fragments = false;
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
        if (type == "moov") frames = video_frames(fd, at + header, at + box);
        if (type == "moof") fragments = true;
        at += box;
    }
    std::vector<std::string_view> absent;
    for (std::size_t i = 0; i < kNeeded.size(); ++i)
        if (!seen[i]) absent.push_back(kNeeded[i]);
    if (!absent.empty()) return std::unexpected(missing(absent));
    if (fragments) frames.reset();
    return Whole{size, frames};
}

std::expected<Whole, std::string> check(const std::filesystem::path& path) {
    const auto fd = base::file::open_regular(path);
    if (!fd) return std::unexpected(fd.error().message);
    return check(fd->get());
}

}  // namespace export_::mp4
