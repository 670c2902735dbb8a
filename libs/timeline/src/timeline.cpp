#include "timeline/timeline.hpp"

#include <algorithm>

#include "midi_input/memory.hpp"

namespace timeline {

using midi_input::Event;
using midi_input::EventKind;
using midi_input::Source;

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// max() that never lets a NaN in: a NaN candidate is ignored.
inline double max_of(double current, double candidate) {
    return candidate > current ? candidate : current;
}

// The end of an interval released at t: a release stamped before the start
// gives a zero-length interval, never a negative one. By value: a packed
// record's double must not be bound to a reference.
inline double release_end(double t, double start) { return t > start ? t : start; }

Source unpack_source(std::uint64_t v) {
    return (v & 0x10000u) ? Source::Live(static_cast<std::uint16_t>(v & 0xFFFFu)) : Source::File;
}

// Number of entries whose start is <= t (upper bound) or < t (lower bound).
// Producers deliver events in time order, so the common answer is "all of them".
template <class T>
std::size_t count_start_at_most(const std::vector<T>& items, double t) {
    if (items.empty() || items.back().start <= t) return items.size();
    return static_cast<std::size_t>(
        std::upper_bound(items.begin(), items.end(), t,
                         [](double v, const T& item) { return v < item.start; }) -
        items.begin());
}

template <class T>
std::size_t count_start_below(const std::vector<T>& items, double t) {
    if (items.empty() || items.back().start < t) return items.size();
    return static_cast<std::size_t>(
        std::lower_bound(items.begin(), items.end(), t,
                         [](const T& item, double v) { return item.start < v; }) -
        items.begin());
}

template <class T>
double block_max(const std::vector<T>& items, std::size_t block) {
    const std::size_t first = block << detail::EndIndex::kShift;
    const std::size_t last = std::min(items.size(), first + detail::EndIndex::kBlock);
    double m = kNegInf;
    for (std::size_t i = first; i < last; ++i) m = max_of(m, items[i].end);
    return m;
}

}  // namespace

NoteKey NoteKey::unpack(std::uint64_t v) {
    return NoteKey{unpack_source(v >> 16), static_cast<std::uint8_t>(v >> 8),
                   static_cast<std::uint8_t>(v)};
}

PedalKey PedalKey::unpack(std::uint64_t v) {
    return PedalKey{unpack_source(v >> 8), static_cast<std::uint8_t>(v)};
}

// ---------------------------------------------------------------------------
// The block max-tree

namespace detail {

void EndIndex::grow_to(std::size_t blocks) {
    if (blocks <= leaves_) return;
    std::size_t leaves = leaves_ == 0 ? 1 : leaves_;
    while (leaves < blocks) leaves *= 2;
    std::vector<double> tree(2 * leaves, kNegInf);
    for (std::size_t b = 0; b < leaves_; ++b) tree[leaves + b] = tree_[leaves_ + b];
    for (std::size_t i = leaves - 1; i >= 1; --i) tree[i] = max_of(tree[2 * i], tree[2 * i + 1]);
    tree_ = std::move(tree);
    leaves_ = leaves;
}

void EndIndex::set_leaf(std::size_t block, double value) {
    std::size_t i = leaves_ + block;
    tree_[i] = value;
    for (i /= 2; i >= 1; i /= 2) {
        const double m = max_of(tree_[2 * i], tree_[2 * i + 1]);
        if (tree_[i] == m) break;  // nothing above can change
        tree_[i] = m;
    }
}

template <class T>
void EndIndex::rebuild(const std::vector<T>& items, std::size_t from_index) {
    const std::size_t blocks = (items.size() + kBlock - 1) >> kShift;
    grow_to(blocks);
    if (leaves_ == 0) return;
    for (std::size_t b = from_index >> kShift; b < blocks; ++b) tree_[leaves_ + b] = block_max(items, b);
    for (std::size_t i = leaves_ - 1; i >= 1; --i) tree_[i] = max_of(tree_[2 * i], tree_[2 * i + 1]);
}

template <class T>
void EndIndex::update(const std::vector<T>& items, std::size_t index) {
    const std::size_t block = index >> kShift;
    grow_to(block + 1);
    set_leaf(block, block_max(items, block));
}

std::size_t EndIndex::next_block(std::size_t block, double threshold) const {
    if (block >= leaves_) return npos;
    std::size_t i = leaves_ + block;
    if (tree_[i] > threshold) return block;
    for (;;) {
        // Climb while i is a right child, then step to the right sibling.
        while (i & 1) {
            i >>= 1;
            if (i <= 1) return npos;
        }
        ++i;
        if (tree_[i] > threshold) {
            while (i < leaves_) {
                i *= 2;
                if (!(tree_[i] > threshold)) ++i;
            }
            return i - leaves_;
        }
    }
}

template void EndIndex::rebuild(const std::vector<Note>&, std::size_t);
template void EndIndex::rebuild(const std::vector<PedalSpan>&, std::size_t);
template void EndIndex::update(const std::vector<Note>&, std::size_t);
template void EndIndex::update(const std::vector<PedalSpan>&, std::size_t);

}  // namespace detail

// ---------------------------------------------------------------------------
// Changes

// from_file is defined as pushing every event and closing at the duration.
// A file's events all come from one source and in time order, so every new
// note goes to the end of the list and the open note of a (channel, key) can
// live in a flat table instead of the hash map. Whatever does not fit that
// (a pedal, an event of another source, a note-on earlier than the last
// note, a NaN time, a key or channel out of range) goes through push, with
// the table handed over to the map first where push needs it.
Timeline Timeline::from_file(const midi_input::file::MidiFile& file) {
    Timeline tl;
    std::size_t ons = 0, presses = 0;
    for (const Event& e : file.events) {
        ons += e.kind == EventKind::NoteOn;
        presses += e.kind != EventKind::NoteOn && e.kind != EventKind::NoteOff && e.key >= 64;
    }
    tl.notes_.reserve(ons);
    tl.pedals_.reserve(presses);
    midi_input::memory::prefer_huge_pages(tl.notes_);
    tl.bulk_ = true;

    constexpr std::size_t kNone = detail::EndIndex::npos;
    std::vector<std::size_t> open(16 * 128, kNone);  // (channel, key) -> index of its open note
    bool flat = true;
    // The table's notes go into the open-note map, after which push takes every note event.
    auto hand_over = [&] {
        for (std::size_t slot = 0; slot < open.size(); ++slot) {
            if (open[slot] == kNone) continue;
            tl.open_notes_.set(NoteKey{Source::File, static_cast<std::uint8_t>(slot >> 7),
                                       static_cast<std::uint8_t>(slot & 127)},
                               open[slot]);
        }
        flat = false;
    };
    for (const Event& e : file.events) {
        const bool note = e.kind == EventKind::NoteOn || e.kind == EventKind::NoteOff;
        if (!note) {
            tl.push(e);  // a pedal touches no note
            continue;
        }
        const double t = e.time;
        if (flat && (e.source.is_live() || e.channel >= 16 || e.key >= 128 || t != t ||
                     (e.kind == EventKind::NoteOn && !tl.notes_.empty() && t < tl.notes_.back().start)))
            hand_over();
        if (!flat) {
            tl.push(e);
            continue;
        }
        if (t > tl.end_) tl.end_ = t;
        std::size_t& slot = open[(std::size_t{e.channel} << 7) | e.key];
        if (slot != kNone) {  // a note-off, or a key struck again while held, ends the held note
            Note& held = tl.notes_[slot];
            held.end = release_end(t, held.start);
            tl.longest_note_ = max_of(tl.longest_note_, held.end - held.start);
            slot = kNone;
        }
        if (e.kind == EventKind::NoteOn) {
            slot = tl.notes_.size();
            tl.notes_.push_back(Note{t, kOpen, e.track, e.source, e.key, e.velocity, e.channel});
        }
    }
    if (flat) hand_over();
    tl.close(file.duration);
    tl.bulk_ = false;
    tl.note_index_.rebuild(tl.notes_);
    tl.pedal_index_.rebuild(tl.pedals_);
    return tl;
}

void Timeline::push(const Event& e) {
    if (e.time > end_) end_ = e.time;  // a NaN time leaves the end alone
    if (e.kind == EventKind::NoteOff) {
        close_note(e.source, e.channel, e.key, e.time);
    } else if (e.kind == EventKind::NoteOn) {
        note_on(e);
    } else {
        pedal(e);
    }
}

void Timeline::note_on(const Event& e) {
    // A key struck again while held ends the held note now.
    close_note(e.source, e.channel, e.key, e.time);
    const std::size_t at = count_start_at_most(notes_, e.time);
    notes_.insert(notes_.begin() + static_cast<std::ptrdiff_t>(at),
                  Note{e.time, kOpen, e.track, e.source, e.key, e.velocity, e.channel});
    const bool appended = at + 1 == notes_.size();
    if (!appended) {
        open_notes_.for_each_value([at](std::size_t& v) {
            if (v >= at) ++v;
        });
    }
    open_notes_.set(NoteKey{e.source, e.channel, e.key}, at);
    if (!bulk_) {
        if (appended) {
            note_index_.update(notes_, at);
        } else {
            note_index_.rebuild(notes_, at);
        }
    }
}

void Timeline::pedal(const Event& e) {
    const PedalKey key{e.source, e.channel};
    if (e.key >= 64) {
        if (open_pedals_.contains(key)) return;  // a second press while down is ignored
        const std::size_t at = count_start_at_most(pedals_, e.time);
        pedals_.insert(pedals_.begin() + static_cast<std::ptrdiff_t>(at),
                       PedalSpan{e.time, kOpen, e.source, e.channel});
        const bool appended = at + 1 == pedals_.size();
        if (!appended) {
            open_pedals_.for_each_value([at](std::size_t& v) {
                if (v >= at) ++v;
            });
        }
        open_pedals_.set(key, at);
        if (!bulk_) {
            if (appended) {
                pedal_index_.update(pedals_, at);
            } else {
                pedal_index_.rebuild(pedals_, at);
            }
        }
        return;
    }
    const auto at = open_pedals_.take(key);
    if (!at) return;
    PedalSpan& span = pedals_[*at];
    span.end = release_end(e.time, span.start);
    longest_pedal_ = max_of(longest_pedal_, span.end - span.start);
    if (!bulk_) pedal_index_.update(pedals_, *at);
}

void Timeline::close_note(Source source, std::uint8_t channel, std::uint8_t key, double t) {
    const auto at = open_notes_.take(NoteKey{source, channel, key});
    if (!at) return;  // a note-off without a held note changes nothing
    Note& note = notes_[*at];
    note.end = release_end(t, note.start);
    longest_note_ = max_of(longest_note_, note.end - note.start);
    if (!bulk_) note_index_.update(notes_, *at);
}

void Timeline::close(double t) {
    if (t > end_) end_ = t;
    open_notes_.for_each([this](const NoteKey&, std::size_t i) {
        Note& n = notes_[i];
        n.end = end_;
        longest_note_ = max_of(longest_note_, n.end - n.start);
    });
    open_notes_.clear();
    open_pedals_.for_each([this](const PedalKey&, std::size_t i) {
        PedalSpan& s = pedals_[i];
        s.end = end_;
        longest_pedal_ = max_of(longest_pedal_, s.end - s.start);
    });
    open_pedals_.clear();
    if (!bulk_) {
        note_index_.rebuild(notes_);
        pedal_index_.rebuild(pedals_);
    }
}

// ---------------------------------------------------------------------------
// Queries

NoteSeq Timeline::overlapping(double from, double to) const {
    return NoteSeq(*this, detail::Scan{count_start_below(notes_, to), from, kOpen}, std::nullopt);
}

NoteSeq Timeline::active_at(double t) const {
    return NoteSeq(*this, detail::Scan{count_start_at_most(notes_, t), t, kOpen}, std::nullopt);
}

std::size_t Timeline::first_pedal_covering(double t) const {
    const std::size_t to = count_start_at_most(pedals_, t);
    for (std::size_t b = pedal_index_.next_block(0, t); b != detail::EndIndex::npos;
         b = pedal_index_.next_block(b + 1, t)) {
        const std::size_t first = b << detail::EndIndex::kShift;
        if (first >= to) break;
        const std::size_t last = std::min(to, first + detail::EndIndex::kBlock);
        for (std::size_t i = first; i < last; ++i)
            if (pedals_[i].end > t) return i;
    }
    return detail::EndIndex::npos;
}

bool Timeline::pedal_down_at(double t) const {
    return first_pedal_covering(t) != detail::EndIndex::npos;
}

NoteSeq Timeline::sounding_at(double t) const {
    const std::size_t p = first_pedal_covering(t);
    // The earliest press still down at t; spans are sorted by start, so the
    // first covering span has it.
    const double h = p == detail::EndIndex::npos ? t : pedals_[p].start;
    const detail::Scan held{count_start_at_most(notes_, t), t, kOpen};
    if (!(h < t)) return NoteSeq(*this, held, std::nullopt);
    // Released after h and no later than t (so never one of the held notes).
    return NoteSeq(*this, held, detail::Scan{count_start_below(notes_, t), h, t});
}

std::vector<std::size_t> Timeline::open_before(std::size_t bound) const {
    std::vector<std::size_t> out;
    open_notes_.for_each([&](const NoteKey&, std::size_t i) {
        if (i < bound) out.push_back(i);
    });
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------
// Lazy sequences

NoteSeq::iterator NoteSeq::begin() const {
    iterator it;
    it.tl_ = tl_;
    it.passes_[0] = passes_[0];
    it.passes_[1] = passes_[1];
    it.pass_ = 0;
    it.settle(0);
    return it;
}

const Note& NoteSeq::iterator::operator*() const { return tl_->notes_[index_]; }

NoteSeq::iterator& NoteSeq::iterator::operator++() {
    settle(index_ + 1);
    return *this;
}

void NoteSeq::iterator::settle(std::size_t i) {
    const Timeline& tl = *tl_;
    while (pass_ < 2) {
        const detail::Scan& s = passes_[pass_];
        while (i < s.to) {
            const std::size_t b = tl.note_index_.next_block(i >> detail::EndIndex::kShift, s.above);
            if (b == detail::EndIndex::npos) break;
            i = std::max(i, b << detail::EndIndex::kShift);
            const std::size_t last = std::min(s.to, (b + 1) << detail::EndIndex::kShift);
            for (; i < last; ++i) {
                const double end = tl.notes_[i].end;
                if (end > s.above && end <= s.at_most) {
                    index_ = i;
                    return;
                }
            }
        }
        ++pass_;
        i = 0;
    }
    index_ = 0;
}

std::vector<Note> NoteSeq::to_vector() const {
    std::vector<Note> out;
    for (const Note& n : *this) out.push_back(n);
    return out;
}

std::vector<std::size_t> NoteSeq::indices() const {
    std::vector<std::size_t> out;
    for (auto it = begin(); it != end(); ++it) out.push_back(it.index());
    return out;
}

}  // namespace timeline
