#include "export/mp4.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"

namespace export_::mp4 {

// It goes between processes as bytes.
static_assert(std::is_trivially_copyable_v<Found>);

namespace {

// Everything up to `inspect` runs in a forked child too: system calls only,
// no allocation (no std::string, std::function or fmt), nothing that throws.

std::uint64_t big_endian(const unsigned char* p, int bytes) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// What read_at returns when the file ended before the bytes asked for.
constexpr int kShort = -1;

// Reads exactly `n` bytes at `offset`: 0, the system's error number, or
// kShort when the file is shorter than its size said a moment ago (it changed
// under the check).
int read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return kShort;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

// The child boxes of a box whose body is [begin, end): each one's type and
// body (`each(type, begin, end)`), until `each` says to stop. False when they
// do not tile the body, a read fails, or there are more than `budget` of them
// in all (it counts down across calls): a count from boxes that do not nest
// as they claim is none.
template <class Each>
bool children(int fd, std::uint64_t begin, std::uint64_t end, int& budget, const Each& each) noexcept {
    for (std::uint64_t at = begin; at < end;) {
        if (--budget < 0 || end - at < 8) return false;
        unsigned char head[16];
        if (read_at(fd, at, head, 8) != 0) return false;
        std::uint64_t header = 8, box = big_endian(head, 4);
        if (box == 1) {
            header = 16;
            if (end - at < header || read_at(fd, at + 8, head + 8, 8) != 0) return false;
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
std::optional<std::uint64_t> field(int fd, std::uint64_t at, std::uint64_t offset, std::uint64_t end) noexcept {
    unsigned char b[4];
    if (end - at < offset + 4 || read_at(fd, at + offset, b, 4) != 0) return std::nullopt;
    return big_endian(b, 4);
}

// The frames of the one video track in the `moov` body [begin, end).
std::optional<std::uint64_t> video_frames(int fd, std::uint64_t begin, std::uint64_t end) noexcept {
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
                    if (e - b < 12 || read_at(fd, b + 8, handler, 4) != 0) return false;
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

// A Found for a read that failed with `code` (read_at's).
Found unread(int code) noexcept {
    Found f;
    if (code == kShort) {
        f.what = Found::Case::Changed;
    } else {
        f.what = Found::Case::Unreadable;
        f.error = code;
    }
    return f;
}

// "it has no moov box", "it has no ftyp or moov box", "it has no ftyp, moov or mdat box".
std::string missing(std::uint8_t absent) {
    static constexpr struct {
        std::uint8_t bit;
        std::string_view name;
    } kBoxes[] = {{Found::kFtyp, "ftyp"}, {Found::kMoov, "moov"}, {Found::kMdat, "mdat"}};
    int count = 0, named = 0;
    for (const auto& b : kBoxes) count += (absent & b.bit) ? 1 : 0;
    std::string list;
    for (const auto& b : kBoxes) {
        if (!(absent & b.bit)) continue;
        if (named > 0) list += named + 1 == count ? " or " : ", ";
        list += b.name;
        ++named;
    }
    return fmt::format("it has no {} box", list);
}

}  // namespace

Found inspect(int fd) noexcept {
    Found f;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unread(errno);
    if (!S_ISREG(st.st_mode)) {
        f.what = Found::Case::NotRegular;
        return f;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    f.bytes = size;
    if (size == 0) {
        f.what = Found::Case::Empty;
        return f;
    }

    static constexpr struct {
        std::uint8_t bit;
        std::string_view type;
    } kNeeded[] = {{Found::kFtyp, "ftyp"}, {Found::kMoov, "moov"}, {Found::kMdat, "mdat"}};
    std::uint8_t seen = 0;
    std::optional<std::uint64_t> frames;
    bool fragments = false;
    for (std::uint64_t at = 0; at < size;) {
        f.at = at;
        f.left = size - at;
        unsigned char head[16];
        if (f.left < 8) {
            f.what = Found::Case::HeaderCut;
            f.header = 8;
            return f;
        }
        if (const int r = read_at(fd, at, head, 8); r != 0) return unread(r);
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        for (std::size_t i = 0; i < 4; ++i) f.type[i] = type[i];
        f.header = 8;
        std::uint64_t box = big_endian(head, 4);
        if (box == 1) {
            f.header = 16;
            if (f.left < f.header) {
                f.what = Found::Case::LargeHeaderCut;
                return f;
            }
            if (const int r = read_at(fd, at + 8, head + 8, 8); r != 0) return unread(r);
            box = big_endian(head + 8, 8);
        } else if (box == 0) {
            box = f.left;  // to the end of the file
        }
        f.size = box;
        if (box < f.header) {
            f.what = Found::Case::SizeInHeader;
            return f;
        }
        if (box > f.left) {
            f.what = Found::Case::BoxCut;
            return f;
        }
        for (const auto& n : kNeeded)
            if (type == n.type) seen |= n.bit;
        if (type == "moov") frames = video_frames(fd, at + f.header, at + box);
        if (type == "moof") fragments = true;
        at += box;
    }
    // Whole or missing a box: no box of its own to name.
    f.at = f.left = f.size = f.header = 0;
    f.type = {};
    f.missing = static_cast<std::uint8_t>((Found::kFtyp | Found::kMoov | Found::kMdat) & ~seen);
    if (f.missing != 0) {
        f.what = Found::Case::Missing;
        return f;
    }
    f.what = Found::Case::Whole;
    if (frames && !fragments) {
        f.frames_known = true;
        f.frames = *frames;
    }
    return f;
}

std::expected<Whole, std::string> describe(const Found& found) {
    const auto type = [&] { return base::text::escaped(std::string_view(found.type.data(), found.type.size())); };
    switch (found.what) {
        case Found::Case::Whole:
            return Whole{found.bytes, found.frames_known ? std::optional(found.frames) : std::nullopt};
        case Found::Case::Unreadable: return std::unexpected(std::string(std::strerror(found.error)));
        case Found::Case::Changed: return std::unexpected(std::string("it changed while it was read"));
        case Found::Case::NotRegular: return std::unexpected(std::string("it is not a regular file"));
        case Found::Case::Empty: return std::unexpected(std::string("the file is empty"));
        case Found::Case::HeaderCut:
            return std::unexpected(fmt::format("its last box header is cut short: {} of {} bytes", found.left, found.header));
        case Found::Case::LargeHeaderCut:
            return std::unexpected(
                fmt::format("its last box header ({}) is cut short: {} of {} bytes", type(), found.left, found.header));
        case Found::Case::SizeInHeader:
            return std::unexpected(fmt::format("its box ({}) at byte {} claims {} bytes, less than its {}-byte header",
                                               type(), found.at, found.size, found.header));
        case Found::Case::BoxCut:
            return std::unexpected(
                fmt::format("its last box ({}) is cut short: {} of {} bytes", type(), found.left, found.size));
        case Found::Case::Missing: return std::unexpected(missing(found.missing));
    }
    // Not filled in by inspect, or bytes from elsewhere that are no case of ours.
    return std::unexpected(fmt::format("its check gave no answer (case {})", static_cast<int>(found.what)));
}

std::expected<Whole, std::string> check(int fd) { return describe(inspect(fd)); }

std::expected<Whole, std::string> check(const std::filesystem::path& path) {
    const auto fd = base::file::open_regular(path);
    if (!fd) return std::unexpected(fd.error().message);
    return check(fd->get());
}

}  // namespace export_::mp4
