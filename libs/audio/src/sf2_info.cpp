#include "sf2_info.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace audio::sf2 {
namespace {

constexpr std::uint32_t kPresetRecord = 38;  // bytes of one phdr entry
constexpr std::uint64_t kMaxName = 256;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

bool is(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// A chunk id as text for a message: a garbage id must not put control bytes
// into the log, so anything but printable ASCII (and the backslash) shows as \xHH.
std::string text(const std::uint8_t* p) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t b = p[i];
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += static_cast<char>(b);
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

struct Chunk {
    std::array<std::uint8_t, 4> id{};
    std::uint64_t body = 0;  // offset of the body
    std::uint64_t size = 0;
};

// The chunks of [from, to) in order; each body lies inside the range.
class Walk {
public:
    Walk(const ReadAt& read, std::uint64_t from, std::uint64_t to) : read_(read), at_(from), to_(to) {}

    // False at the end; sets `error` on a malformed or unreadable header.
    bool next(Chunk& c, std::string& error) {
        if (at_ + 8 > to_) return false;  // a trailing scrap shorter than a header is ignored
        std::array<std::uint8_t, 8> h{};
        if (!read_(at_, h)) {
            error = "cannot read the file";
            return false;
        }
        std::memcpy(c.id.data(), h.data(), 4);
        c.body = at_ + 8;
        c.size = le32(h.data() + 4);
        if (c.size > to_ - c.body) {
            error = "chunk " + text(c.id.data()) + " runs past the end of its container";
            return false;
        }
        at_ = c.body + c.size + (c.size & 1);  // bodies are padded to an even length
        return true;
    }

private:
    const ReadAt& read_;
    std::uint64_t at_;
    std::uint64_t to_;
};

}  // namespace

std::expected<Info, std::string> read_info(const ReadAt& read, std::uint64_t size) {
    std::array<std::uint8_t, 12> head{};
    if (size < head.size() || !read(0, head) || !is(head.data(), "RIFF") || !is(head.data() + 8, "sfbk"))
        return std::unexpected("not a SoundFont 2 file");
    const std::uint64_t end = std::min<std::uint64_t>(size, 8 + std::uint64_t{le32(head.data() + 4)});

    Info info;
    bool have_version = false, have_presets = false;
    std::string error;
    Walk top(read, 12, end);
    Chunk c;
    while (top.next(c, error)) {
        if (!is(c.id.data(), "LIST") || c.size < 4) continue;
        std::array<std::uint8_t, 4> type{};
        if (!read(c.body, type)) return std::unexpected("cannot read the file");
        const bool info_list = is(type.data(), "INFO"), pdta = is(type.data(), "pdta");
        if (!info_list && !pdta) continue;
        Walk inner(read, c.body + 4, c.body + c.size);
        Chunk s;
        while (inner.next(s, error)) {
            if (info_list && is(s.id.data(), "ifil")) {
                std::array<std::uint8_t, 4> v{};
                if (s.size != 4 || !read(s.body, v)) return std::unexpected("malformed version chunk");
                if (v[0] != 2 || v[1] != 0) return std::unexpected("not a SoundFont 2 file");
                have_version = true;
            } else if (info_list && is(s.id.data(), "INAM")) {
                std::string name(static_cast<std::size_t>(std::min(s.size, kMaxName)), '\0');
                if (!read(s.body, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())))
                    return std::unexpected("cannot read the file");
                name.resize(std::min(name.size(), name.find('\0')));
                info.name = std::move(name);
            } else if (pdta && is(s.id.data(), "phdr")) {
                if (s.size < kPresetRecord || s.size % kPresetRecord != 0)
                    return std::unexpected("malformed preset headers");
                // The last record only terminates the list.
                info.presets = static_cast<std::uint32_t>(s.size / kPresetRecord - 1);
                have_presets = true;
            }
        }
        if (!error.empty()) return std::unexpected(error);
    }
    if (!error.empty()) return std::unexpected(error);
    if (!have_version) return std::unexpected("not a SoundFont 2 file");
    if (!have_presets) return std::unexpected("the file has no preset headers");
    return info;
}

}  // namespace audio::sf2
