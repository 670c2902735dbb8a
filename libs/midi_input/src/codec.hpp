#pragma once
// The program's own small MIDI codec: Standard MIDI File chunks and track
// events, single live messages, and track serialisation with running status.
//
// Every file is treated as hostile: each declared length is checked against
// the bytes actually present, nothing is allocated from a declared length, and
// malformed input is an error text, never a crash or a long loop.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace midi_input::codec {

struct Timing {
    bool timecode = false;
    std::uint16_t ticks_per_quarter = 0;  // metrical: 15-bit division
    std::int8_t fps = 0;                   // timecode: -24, -25, -29 or -30
    std::uint8_t subframes = 0;            // timecode: ticks per frame
};

struct Header {
    std::uint16_t format = 0;  // 0, 1 or 2
    std::uint16_t declared_tracks = 0;  // informative only: the chunks found count
    Timing timing;
};

struct Smf {
    Header header;
    std::vector<std::span<const std::uint8_t>> tracks;  // bodies of the MTrk chunks, in file order
};

// Reads the header and finds the track chunks. Unknown chunk types are skipped;
// a chunk that runs past the end of the data is an error.
std::expected<Smf, std::string> read_chunks(std::span<const std::uint8_t> bytes);

enum class Message : std::uint8_t {
    NoteOff,
    NoteOn,
    PolyAftertouch,
    Controller,
    ProgramChange,
    ChannelAftertouch,
    PitchBend,
};

struct ChannelMessage {
    Message message = Message::NoteOn;
    std::uint8_t channel = 0;
    std::uint8_t a = 0;  // key, controller number, program, pressure or bend LSB
    std::uint8_t b = 0;  // velocity, controller value, pressure or bend MSB; 0 when unused
};

struct TrackEvent {
    enum class Type : std::uint8_t { Channel, SysEx, Meta };
    std::uint32_t delta = 0;  // at most 28 bits
    Type type = Type::Channel;
    ChannelMessage channel;   // Type::Channel
    std::uint8_t meta = 0;    // Type::Meta: the meta type byte
    std::uint32_t tempo = 0;  // meta 0x51: microseconds per quarter note
    std::uint8_t numerator = 0, denominator_exponent = 0, clocks_per_click = 0, thirty_seconds = 0;  // meta 0x58
};

// Number of data bytes of a channel message with this status: one for
// program change and channel pressure, two for the rest.
inline std::size_t data_bytes(std::uint8_t status) { return (status & 0xE0) == 0xC0 ? 1 : 2; }

// The message of a channel status byte (0x80..0xEF).
inline Message message_of(std::uint8_t status) {
    static constexpr Message kByHighNibble[8] = {
        Message::NoteOff,    Message::NoteOn,        Message::PolyAftertouch,    Message::Controller,
        Message::ProgramChange, Message::ChannelAftertouch, Message::PitchBend, Message::PitchBend,
    };
    return kByHighNibble[(status >> 4) & 7];
}

// Decodes the events of one track chunk in order. Bytes after the
// end-of-track meta event are ignored; a track whose data ends cleanly
// between events without one is accepted.
class TrackReader {
public:
    explicit TrackReader(std::span<const std::uint8_t> data) : data_(data) {}
    // True with the next event, false at the end of the track, or an error text.
    std::expected<bool, std::string> next(TrackEvent& event);

    // The common case, decoded inline: a channel message whose delta and data
    // bytes lie inside the chunk and are well formed. Anything else (a meta or
    // system-exclusive event, the end of the track, a malformed byte) returns
    // false having consumed nothing, and `next` decodes or reports it exactly
    // as it would have. Both give the same result on every event this accepts.
    bool next_channel(std::uint32_t& delta, ChannelMessage& message) {
        if (ended_) return false;
        const std::uint8_t* p = data_.data() + pos_;
        const std::size_t left = data_.size() - pos_;
        std::size_t i = 0;
        std::uint32_t d = 0;
        for (;;) {
            if (i == left || i == 4) return false;
            const std::uint8_t byte = p[i++];
            d = (d << 7) | (byte & 0x7F);
            if (!(byte & 0x80)) break;
        }
        if (i == left) return false;
        std::uint8_t status = p[i];
        if (status & 0x80) {
            if (status >= 0xF0) return false;
            ++i;
        } else if (running_) {
            status = running_;
        } else {
            return false;
        }
        const std::size_t n = data_bytes(status);
        if (left - i < n) return false;
        const std::uint8_t a = p[i];
        const std::uint8_t b = n == 2 ? p[i + 1] : 0;
        if ((a | b) & 0x80) return false;
        pos_ += i + n;
        running_ = status;
        delta = d;
        message = ChannelMessage{message_of(status), static_cast<std::uint8_t>(status & 0x0F), a, b};
        return true;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint8_t running_ = 0;  // last channel status byte, 0 when none
    bool ended_ = false;
};

// Decodes one live message from its status byte and the data bytes after it.
// None for system messages, a status below 0x80 or too few data bytes; data
// bytes beyond those the message needs are ignored.
std::optional<ChannelMessage> decode_live(std::uint8_t status, std::span<const std::uint8_t> data);

// Builds one track's bytes with running status: a channel status byte is left
// out when it equals the previous channel event's and no meta event came between.
class TrackWriter {
public:
    static constexpr std::uint32_t kMaxDelta = (1u << 28) - 1;
    // delta must be at most kMaxDelta.
    void channel(std::uint32_t delta, std::uint8_t status, std::uint8_t a, std::uint8_t b);
    void meta(std::uint32_t delta, std::uint8_t type, std::span<const std::uint8_t> data);
    // A complete single-track file: header chunk then this track's chunk.
    std::vector<std::uint8_t> file(const Header& header) const;
    const std::vector<std::uint8_t>& bytes() const { return out_; }

private:
    void vlq(std::uint32_t v);
    std::vector<std::uint8_t> out_;
    std::uint8_t running_ = 0;
};

}  // namespace midi_input::codec
