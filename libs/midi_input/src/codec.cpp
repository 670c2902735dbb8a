/*
 * Parses and builds Standard MIDI File bytes. read_chunks checks the header and collects the MTrk
 * bodies as views into the caller's buffer, so that buffer must outlive the returned Smf.
 * TrackReader::next then walks one such body event by event, carrying running status between
 * calls. decode_live applies the same data-byte rules to a single live message. TrackWriter
 * appends channel and meta events with running status and wraps them into a one-track file.
 */
#include "codec.hpp"

#include <cstring>

namespace midi_input::codec {

namespace {

// Big-endian read; every caller has already checked that four bytes remain.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Two uppercase hex digits for error texts, e.g. 0x9C becomes "0x9C".
std::string hex(std::uint8_t b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// The low nibble of the status byte is the channel; the high nibble picks the message.
ChannelMessage make_channel(std::uint8_t status, std::uint8_t a, std::uint8_t b) {
    return ChannelMessage{message_of(status), static_cast<std::uint8_t>(status & 0x0F), a, b};
}

}  // namespace

std::expected<Smf, std::string> read_chunks(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    const std::uint8_t* p = bytes.data();
    // Eight bytes cover the tag and the length; the six header field bytes read below are
    // guaranteed by the next two checks.
    if (size < 8 || std::memcmp(p, "MThd", 4) != 0) return std::unexpected("not a MIDI file (no MThd header)");
    const std::uint32_t header_length = be32(p + 4);
    if (header_length < 6) return std::unexpected("header chunk too short (" + std::to_string(header_length) + " bytes)");
    // Written as size - 8 so the comparison cannot overflow; size >= 8 is already known here.
    if (header_length > size - 8) return std::unexpected("header chunk runs past the end of the file");

    Smf smf;
    smf.header.format = be16(p + 8);
    smf.header.declared_tracks = be16(p + 10);
    const std::uint16_t division = be16(p + 12);
    if (smf.header.format > 2) return std::unexpected("unknown SMF format " + std::to_string(smf.header.format));
    // Bit 15 marks timecode: the high byte is a negative frame rate in two's complement and the
    // low byte is ticks per frame, e.g. 0xE728 gives -25 fps with 40 subframes.
    if (division & 0x8000) {
        const auto fps = static_cast<std::int8_t>(division >> 8);
        if (fps != -24 && fps != -25 && fps != -29 && fps != -30)
            return std::unexpected("invalid timecode frame rate " + std::to_string(-fps));
        smf.header.timing = Timing{true, 0, fps, static_cast<std::uint8_t>(division & 0xFF)};
    } else {
        smf.header.timing = Timing{false, division, 0, 0};
    }

    // Chunks start after the declared header length, so header bytes beyond the six fields read
    // are skipped.
    std::size_t pos = 8 + std::size_t{header_length};
    while (pos < size) {
        if (size - pos < 8) return std::unexpected("truncated chunk header at byte " + std::to_string(pos));
        const std::uint32_t length = be32(p + pos + 4);
        // Neither subtraction can underflow: pos < size and at least 8 bytes remain.
        if (length > size - pos - 8)
            return std::unexpected("chunk at byte " + std::to_string(pos) + " declares " + std::to_string(length) +
                                   " bytes, past the end of the file");
        // Chunks that are not MTrk are still bounds-checked, then skipped.
        if (std::memcmp(p + pos, "MTrk", 4) == 0) smf.tracks.push_back(bytes.subspan(pos + 8, length));
        pos += 8 + std::size_t{length};
    }
    return smf;
}

std::expected<bool, std::string> TrackReader::next(TrackEvent& ev) {
    // Once the end-of-track meta event has been read, or the data is used up, each call returns
    // false with no error.
    if (ended_ || pos_ >= data_.size()) return false;
    const std::size_t size = data_.size();
    const std::uint8_t* p = data_.data();
    const std::size_t event_start = pos_;
    auto truncated = [&] {
        return std::unexpected("truncated event at byte " + std::to_string(event_start));
    };
    // A variable-length quantity of at most four bytes (28 bits).
    auto read_vlq = [&](std::uint32_t& out) -> bool {
        out = 0;
        // Four bytes hold 28 bits; a fourth byte that still has its continuation bit set leaves
        // out at 0xFFFFFFFF, which no 28-bit value can equal, so callers can tell "too long" apart
        // from running out of data.
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= size) return false;
            const std::uint8_t b = p[pos_++];
            out = (out << 7) | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        out = 0xFFFFFFFF;  // marks "too long"
        return false;
    };

    std::uint32_t delta = 0;
    if (!read_vlq(delta)) {
        if (delta == 0xFFFFFFFF) return std::unexpected("delta time longer than 4 bytes at byte " + std::to_string(event_start));
        return truncated();
    }
    if (pos_ >= size) return truncated();
    // ev is overwritten only after the delta has been read, so a truncated delta leaves the
    // caller's event untouched.
    ev = TrackEvent{};
    ev.delta = delta;

    // A byte below 0x80 is the first data byte of a message that reuses the last channel status,
    // so pos_ is not advanced past it.
    std::uint8_t status = p[pos_];
    if (status & 0x80) {
        ++pos_;
    } else if (running_) {
        status = running_;
    } else {
        return std::unexpected("data byte " + hex(status) + " without a status byte at byte " + std::to_string(pos_));
    }

    // Only channel messages set running_; the system-exclusive and meta branches below leave it
    // unchanged.
    if (status < 0xF0) {
        running_ = status;
        const std::size_t n = data_bytes(status);
        if (size - pos_ < n) return truncated();
        const std::uint8_t a = p[pos_];
        const std::uint8_t b = n == 2 ? p[pos_ + 1] : 0;
        // Any data byte with its high bit set would really be a status byte, so the event is
        // rejected before pos_ moves.
        if ((a | b) & 0x80) return std::unexpected("status byte where a data byte belongs at byte " + std::to_string(pos_));
        pos_ += n;
        ev.type = TrackEvent::Type::Channel;
        ev.channel = make_channel(status, a, b);
        return true;
    }

    // System-exclusive and escape events are skipped over by their length; their bytes are not
    // kept.
    if (status == 0xF0 || status == 0xF7) {
        std::uint32_t length = 0;
        if (!read_vlq(length)) {
            if (length == 0xFFFFFFFF) return std::unexpected("length longer than 4 bytes at byte " + std::to_string(event_start));
            return truncated();
        }
        if (length > size - pos_) return truncated();
        pos_ += length;
        ev.type = TrackEvent::Type::SysEx;
        return true;
    }

    if (status == 0xFF) {
        if (pos_ >= size) return truncated();
        const std::uint8_t type = p[pos_++];
        if (type & 0x80) return std::unexpected("invalid meta event type " + hex(type) + " at byte " + std::to_string(event_start));
        std::uint32_t length = 0;
        if (!read_vlq(length)) {
            if (length == 0xFFFFFFFF) return std::unexpected("length longer than 4 bytes at byte " + std::to_string(event_start));
            return truncated();
        }
        if (length > size - pos_) return truncated();
        const std::uint8_t* d = p + pos_;
        pos_ += length;
        ev.type = TrackEvent::Type::Meta;
        ev.meta = type;
        // 0x2F is end of track: after it, next returns false even if bytes remain.
        if (type == 0x2F) {
            ended_ = true;  // whatever follows the end of track is ignored
        } else if (type == 0x51) {
            if (length < 3) return std::unexpected("set tempo event with " + std::to_string(length) + " data bytes at byte " + std::to_string(event_start));
            // The tempo is 24-bit big-endian, e.g. 07 A1 20 is 500000 microseconds per quarter;
            // data bytes after the third are ignored.
            ev.tempo = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2];
        } else if (type == 0x58) {
            if (length < 4) return std::unexpected("time signature event with " + std::to_string(length) + " data bytes at byte " + std::to_string(event_start));
            ev.numerator = d[0];
            // The denominator is kept as its power-of-two exponent, e.g. 6/8 is stored as
            // numerator 6 and exponent 3.
            ev.denominator_exponent = d[1];
            ev.clocks_per_click = d[2];
            ev.thirty_seconds = d[3];
        }
        return true;
    }

    // Reached for the system statuses 0xF1 to 0xF6 and 0xF8 to 0xFE, which carry no length to skip
    // by.
    return std::unexpected("unexpected status byte " + hex(status) + " at byte " + std::to_string(event_start));
}

std::optional<ChannelMessage> decode_live(std::uint8_t status, std::span<const std::uint8_t> data) {
    // Only channel statuses are decoded; no running status applies to live messages.
    if (status < 0x80 || status >= 0xF0) return std::nullopt;
    const std::size_t n = data_bytes(status);
    if (data.size() < n) return std::nullopt;
    // Only the data bytes the message needs are checked; the size check above makes data[0]
    // readable, since n is at least 1.
    if ((data[0] & 0x80) || (n == 2 && (data[1] & 0x80))) return std::nullopt;
    return make_channel(status, data[0], n == 2 ? data[1] : 0);
}

// Emits 7-bit groups, most significant first, with the continuation bit on all but the last, e.g.
// 200 becomes 0x81 0x48; the n < 4 limit keeps only the low 28 bits of larger values.
void TrackWriter::vlq(std::uint32_t v) {
    std::uint8_t buf[4];
    int n = 0;
    do {
        buf[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v && n < 4);
    while (n-- > 0) out_.push_back(static_cast<std::uint8_t>(buf[n] | (n ? 0x80 : 0)));
}

void TrackWriter::channel(std::uint32_t delta, std::uint8_t status, std::uint8_t a, std::uint8_t b) {
    vlq(delta);
    // The status byte is omitted when it equals the previous one, and TrackReader restores it from
    // running status.
    if (status != running_) out_.push_back(status);
    running_ = status;
    // Masking keeps data bytes below 0x80 so they can never be read back as status bytes.
    out_.push_back(a & 0x7F);
    if (data_bytes(status) == 2) out_.push_back(b & 0x7F);
}

void TrackWriter::meta(std::uint32_t delta, std::uint8_t type, std::span<const std::uint8_t> data) {
    vlq(delta);
    out_.push_back(0xFF);
    out_.push_back(type);
    vlq(static_cast<std::uint32_t>(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
    running_ = 0;  // a meta event interrupts running status
}

std::vector<std::uint8_t> TrackWriter::file(const Header& header) const {
    std::vector<std::uint8_t> f;
    // 22 is the 14-byte header chunk plus the 8-byte track chunk header.
    f.reserve(22 + out_.size());
    auto put16 = [&](std::uint16_t v) {
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v >> 16));
        put16(static_cast<std::uint16_t>(v));
    };
    f.insert(f.end(), {'M', 'T', 'h', 'd'});
    put32(6);
    put16(header.format);
    // The track count is always 1, whatever header.declared_tracks holds.
    put16(1);
    if (header.timing.timecode) {
        // fps is stored negative, so its two's-complement byte in the high half sets bit 15, the
        // timecode mark; e.g. -25 and 40 give 0xE728.
        put16(static_cast<std::uint16_t>((static_cast<std::uint8_t>(header.timing.fps) << 8) | header.timing.subframes));
    } else {
        // Clearing bit 15 keeps a metrical division from being read back as timecode.
        put16(header.timing.ticks_per_quarter & 0x7FFF);
    }
    f.insert(f.end(), {'M', 'T', 'r', 'k'});
    put32(static_cast<std::uint32_t>(out_.size()));
    f.insert(f.end(), out_.begin(), out_.end());
    return f;
}

}  // namespace midi_input::codec
