#include "audio/score.hpp"

#include <algorithm>
#include <bit>

#include "timeline/timeline.hpp"

namespace audio::score {
namespace {

// A signed integer whose order is IEEE-754's total order of the doubles.
std::int64_t total_order_key(double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    // Negative values: flip the magnitude bits so that larger magnitudes sort first.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

Score Score::from_timeline(const timeline::Timeline& tl) {
    Score s;
    s.cues.reserve(2 * (tl.notes().size() + tl.pedals().size()));
    // The timeline's records may be packed: copy fields, never bind to them.
    for (const timeline::Note& n : tl.notes()) {
        s.cues.push_back({double{n.start}, CueAction::note_on(n.channel, n.key, n.velocity)});
        s.cues.push_back({double{n.end}, CueAction::note_off(n.channel, n.key)});
    }
    for (const timeline::PedalSpan& p : tl.pedals()) {
        s.cues.push_back({double{p.start}, CueAction::pedal(p.channel, true)});
        s.cues.push_back({double{p.end}, CueAction::pedal(p.channel, false)});
    }
    std::stable_sort(s.cues.begin(), s.cues.end(), [](const Cue& a, const Cue& b) {
        const auto ka = total_order_key(a.time), kb = total_order_key(b.time);
        if (ka != kb) return ka < kb;
        return a.action.kind < b.action.kind;
    });
    return s;
}

Shared share(const timeline::Timeline& timeline) {
    return std::make_shared<const Score>(Score::from_timeline(timeline));
}

}  // namespace audio::score
