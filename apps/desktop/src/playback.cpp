/*
 * Turns key presses into play, pause and seek on the playback clock. Each change bumps `version`,
 * clears `ended` and logs the position the clock reports afterwards.
 */
#include "desktop/playback.hpp"

#include "base/log.hpp"
#include "desktop/log.hpp"

namespace desktop::playback {
namespace {
auto logger() { return base::log::named("desktop::playback"); }
}  // namespace

void Playback::key(Key key, Instant now) {
    switch (key) {
        case Key::Space: toggle(now); break;
        case Key::Left: seek_by(now, -5.0); break;
        case Key::Right: seek_by(now, 5.0); break;
        case Key::Home: seek(clock.start, now); break;
        case Key::Other: break;
    }
}

void Playback::toggle(Instant now) {
    clock.toggle(now);
    ++version;
    ended = false;
    logger()->info("playback: {} at {:.2f} s", clock.anchor ? "play" : "pause", clock.position(now));
}

void Playback::seek(double t, Instant now) {
    clock.seek(t, now);
    ++version;
    ended = false;
    logger()->info("playback: seek to {:.2f} s", clock.position(now));
}

// Adds `delta` to the position now, so from 3.0 s Left asks seek for -2.0 s; this code does not
// bound the result.
void Playback::seek_by(Instant now, double delta) { seek(clock.position(now) + delta, now); }

}  // namespace desktop::playback
