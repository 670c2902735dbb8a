#pragma once
// The note timeline: every note and sustain-pedal press as an interval of
// seconds, sorted by start, answering what overlaps a window, what is held and
// what sounds at an instant.
//
// Queries never scan the whole history. Besides the sorted lists the timeline
// keeps, for notes and for pedal spans, the largest end of every block of
// consecutive entries in a small max-tree; a query walks only the blocks that
// can hold an entry still sounding at its lower bound. This finds the same
// entries, in the same order, as a scan back by the longest closed interval,
// but it stays cheap when one note is very long (a note left open to the end
// of a file) or when many notes are held.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "midi_input/event.hpp"
#include "midi_input/file.hpp"
#include "timeline/open_map.hpp"

namespace timeline {

inline constexpr double kOpen = std::numeric_limits<double>::infinity();

// Packed to 2-byte alignment like midi_input::Event (a 10 M-note file holds
// 10 M of these): `start` and `end` are misaligned, so read them by value and
// copy them before binding a reference (`double{n.start}`).
#pragma pack(push, 2)
struct Note {
    double start = 0.0;
    double end = kOpen;  // +infinity while the note is held
    std::uint16_t track = 0;
    midi_input::Source source;
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;

    bool is_open() const { return end == kOpen; }
    friend bool operator==(const Note&, const Note&) = default;
};
#pragma pack(pop)
static_assert(sizeof(Note) == 26 && alignof(Note) == 2);

struct PedalSpan {
    double start = 0.0;
    double end = kOpen;  // +infinity while the pedal is down
    midi_input::Source source;
    std::uint8_t channel = 0;

    bool is_open() const { return end == kOpen; }
    friend bool operator==(const PedalSpan&, const PedalSpan&) = default;
};

// Key of the open-note map. The track is deliberately not part of it.
struct NoteKey {
    midi_input::Source source;
    std::uint8_t channel = 0;
    std::uint8_t key = 0;

    std::uint64_t packed() const {
        return (std::uint64_t{source.packed()} << 16) | (std::uint64_t{channel} << 8) | key;
    }
    static NoteKey unpack(std::uint64_t v);
    friend bool operator==(const NoteKey&, const NoteKey&) = default;
};

// Key of the open-pedal map.
struct PedalKey {
    midi_input::Source source;
    std::uint8_t channel = 0;

    std::uint64_t packed() const { return (std::uint64_t{source.packed()} << 8) | channel; }
    static PedalKey unpack(std::uint64_t v);
    friend bool operator==(const PedalKey&, const PedalKey&) = default;
};

class Timeline;

namespace detail {

// Max of `end` over blocks of kBlock consecutive entries, as a binary tree over
// the blocks. Entries with a NaN end count as -infinity (they never overlap
// anything, so skipping them is exact).
class EndIndex {
public:
    static constexpr std::size_t kShift = 5;
    static constexpr std::size_t kBlock = std::size_t{1} << kShift;
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    template <class T>
    void rebuild(const std::vector<T>& items, std::size_t from_index = 0);
    // After items[index] was appended or its end changed.
    template <class T>
    void update(const std::vector<T>& items, std::size_t index);
    // The first block >= `block` whose largest end is > threshold, or npos.
    std::size_t next_block(std::size_t block, double threshold) const;

private:
    void grow_to(std::size_t blocks);
    void set_leaf(std::size_t block, double value);
    std::vector<double> tree_;  // [1, 2*leaves_): internal nodes then leaves
    std::size_t leaves_ = 0;    // capacity in blocks, a power of two (or 0)
};

// One lazy pass over entries [from, to) whose end is > above and <= at_most.
struct Scan {
    std::size_t to = 0;
    double above = 0.0;
    double at_most = kOpen;
};

}  // namespace detail

// A lazy sequence of notes, in ascending index order within each of its (at
// most two) passes. It refers to the timeline, which must not change while it
// is being consumed.
class NoteSeq {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Note;
        using difference_type = std::ptrdiff_t;
        using pointer = const Note*;
        using reference = const Note&;

        iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++();
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        // The index of the current note in Timeline::notes().
        std::size_t index() const { return index_; }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.pass_ == b.pass_ && a.index_ == b.index_;
        }
        friend bool operator==(const iterator& a, std::default_sentinel_t) { return a.pass_ >= 2; }

    private:
        friend class NoteSeq;
        void settle(std::size_t candidate);
        const Timeline* tl_ = nullptr;
        detail::Scan passes_[2];
        int pass_ = 2;
        std::size_t index_ = 0;
    };

    iterator begin() const;
    std::default_sentinel_t end() const { return {}; }
    bool empty() const { return begin() == end(); }
    // Collects the sequence (for callers that keep the notes).
    std::vector<Note> to_vector() const;
    // Indices into Timeline::notes(), in sequence order.
    std::vector<std::size_t> indices() const;

private:
    friend class Timeline;
    NoteSeq(const Timeline& tl, detail::Scan first, std::optional<detail::Scan> second)
        : tl_(&tl), passes_{first, second.value_or(detail::Scan{0, 0.0, kOpen})} {}
    const Timeline* tl_;
    detail::Scan passes_[2];
};

class Timeline {
public:
    Timeline() = default;

    // Every event of the file pushed in stored order, then closed at the file's duration.
    static Timeline from_file(const midi_input::file::MidiFile& file);

    void push(const midi_input::Event& event);
    // Ends every open note and span at max(end(), t).
    void close(double t);
    // Ends the open note of (source, channel, key), if any, at max(t, start).
    void close_note(midi_input::Source source, std::uint8_t channel, std::uint8_t key, double t);

    // Notes with start < to and end > from.
    NoteSeq overlapping(double from, double to) const;
    // Notes with start <= t < end.
    NoteSeq active_at(double t) const;
    // Notes held at t, then notes released after the earliest pedal press still
    // down at t and no later than t.
    NoteSeq sounding_at(double t) const;
    // Whether some pedal span of any source and channel has start <= t < end.
    bool pedal_down_at(double t) const;
    // Indices of the open notes below `bound`, ascending.
    std::vector<std::size_t> open_before(std::size_t bound) const;

    // Read access to the state. The lists, maps and the index must stay in
    // step, so they change only through push and close.
    const std::vector<Note>& notes() const { return notes_; }
    const std::vector<PedalSpan>& pedals() const { return pedals_; }
    const OpenMap<NoteKey>& open_notes() const { return open_notes_; }
    const OpenMap<PedalKey>& open_pedals() const { return open_pedals_; }
    double longest_note() const { return longest_note_; }
    double longest_pedal() const { return longest_pedal_; }
    // Largest time of any pushed event or close: the timeline's length in seconds.
    double end() const { return end_; }

private:
    friend class NoteSeq;
    friend class NoteSeq::iterator;
    void note_on(const midi_input::Event& e);
    void pedal(const midi_input::Event& e);
    std::size_t first_pedal_covering(double t) const;

    std::vector<Note> notes_;
    std::vector<PedalSpan> pedals_;
    OpenMap<NoteKey> open_notes_;
    OpenMap<PedalKey> open_pedals_;
    double longest_note_ = 0.0;
    double longest_pedal_ = 0.0;
    double end_ = 0.0;

    detail::EndIndex note_index_;
    detail::EndIndex pedal_index_;
    bool bulk_ = false;  // from_file defers the index to one rebuild at the end
};

}  // namespace timeline
