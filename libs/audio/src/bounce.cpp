/*
 * Renders a shared score offline through a synthesiser into two float channels, then finishes the
 * take and writes it as a WAV. Bounce::create checks the length and builds the synth. Each step
 * renders up to a target frame and applies every cue on the way at its frame, rounded to an
 * 8-frame grid. finish drives step to the end and hands both channels to finish_take, which fades
 * the tail, limits peaks with a smoothed gain and records peak and limiting figures. write_wav
 * streams the result as 32-bit float stereo through a buffered writer.
 */
#include "audio/bounce.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace audio::bounce {
namespace {

constexpr std::uint64_t kBlock = 8;  // the cue grid, in frames

// x rounded (halves away from zero), clamped to [0, max]; NaN gives 0.
std::uint64_t saturate(double x, std::uint64_t max) {
    // The negated test sends zero and negatives to 0 as well as NaN, because every comparison with
    // NaN is false.
    if (!(x > 0)) return 0;
    const double r = std::round(x);
    // The bound is checked as a double first so the cast never overflows. For max = UINT64_MAX the
    // double is 2^64, so any r at or above it returns max before the conversion.
    if (r >= static_cast<double>(max)) return max;
    return std::min(static_cast<std::uint64_t>(r), max);
}

// Little-endian byte order: 0x0102 is stored as 02 01, as WAV headers require.
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Collects bytes in an 8 KiB buffer and writes it to the descriptor whenever it fills. The first
// write error sticks: later puts stop copying and flush only returns that error.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    void put(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (n > 0 && !error_) {
            const std::size_t part = std::min(n, buf_.size() - used_);
            std::memcpy(buf_.data() + used_, p, part);
            used_ += part;
            p += part;
            n -= part;
            if (used_ == buf_.size()) flush();
        }
    }
    std::error_code flush() {
        std::size_t done = 0;
        while (done < used_ && !error_) {
            const ssize_t w = ::write(fd_, buf_.data() + done, used_ - done);
            // A write interrupted by a signal is retried rather than reported.
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) error_ = std::error_code(errno, std::generic_category());
            else done += static_cast<std::size_t>(w);
        }
        // After an error the unwritten bytes are dropped and the stored error is returned instead.
        used_ = 0;
        return error_;
    }

private:
    int fd_;
    std::array<unsigned char, 8192> buf_{};
    std::size_t used_ = 0;
    std::error_code error_;
};

}  // namespace

// Negative durations count as zero, and the product is rounded half away from zero: 44100 Hz for
// 1.5 s gives 66150 frames.
std::uint64_t frames_for(std::uint32_t rate, double seconds) {
    return saturate(static_cast<double>(rate) * std::max(seconds, 0.0), UINT64_MAX);
}

std::expected<Bounce, Error> Bounce::create(synth::Font font, score::Shared score, std::uint32_t sample_rate,
                                            double start, double duration) {
    const std::uint64_t total = frames_for(sample_rate, duration);
    // The length is refused before any synth is built or memory is reserved. A negative duration
    // is reported as 0 s.
    if (total > kMaxFrames) return std::unexpected(Error::TooLong(std::max(duration, 0.0)));
    // The synth gets kBlock as its second build setting, the same 8 frames that cue frames are
    // rounded to.
    auto synth = synth::Synth::build(std::move(font), {sample_rate, kBlock, 256, true});
    if (!synth) return std::unexpected(synth.error());
    synth->set_volume(1.0f);
    try {
        return Bounce(std::move(*synth), std::move(score), start, total, sample_rate);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::Memory(duration));
    }
}

Bounce::Bounce(synth::Synth synth, score::Shared score, double start, std::uint64_t total, std::uint32_t rate)
    : synth_(std::move(synth)), score_(std::move(score)), start_(start), total_(total), sample_rate_(rate) {
    // Address space only: the pages come when a step first writes them.
    left_.reserve(total);
    // With the full length reserved, the resizes in render_to never reallocate.
    right_.reserve(total);
}

// Grows both channels to `frame` and has the synth fill only the new span [cursor_, frame).
// Callers pass frame >= cursor_.
void Bounce::render_to(std::uint64_t frame) {
    left_.resize(frame);
    right_.resize(frame);
    synth_.render(left_.data() + cursor_, right_.data() + cursor_, frame - cursor_);
    cursor_ = frame;
}

bool Bounce::step(std::uint64_t n) {
    // The sum saturates instead of wrapping. For example, cursor 100, n 65536 and total 1000 give
    // a target of 1000.
    const std::uint64_t target = std::min(total_, n > UINT64_MAX - cursor_ ? UINT64_MAX : cursor_ + n);
    const auto& cues = score_->cues;
    while (next_ < cues.size()) {
        // The offset in seconds times the rate gives frames, and times 0.125 gives 8-frame blocks.
        // At 48000 Hz a cue 0.0101 s after start is 484.8 frames, or 60.6 blocks, which rounds to
        // block 61, frame 488. Cues before start land on frame 0.
        const double blocks = static_cast<double>(sample_rate_) * (cues[next_].time - start_) * 0.125;
        // Clamping the block count to UINT64_MAX / 8 keeps the multiplication from overflowing.
        const std::uint64_t frame = std::min(saturate(blocks, UINT64_MAX / kBlock) * kBlock, total_);
        // A cue at or after the target waits for a later step. Because target never exceeds
        // total_, a cue clamped to total_ is never applied.
        if (frame >= target) break;
        // Cues sharing a frame are applied back to back with no audio between them.
        if (frame > cursor_) render_to(frame);
        synth_.apply(cues[next_].action);
        ++next_;
    }
    if (cursor_ < target) render_to(target);
    return cursor_ >= total_;
}

// Renders 65536 frames per step until the end, then moves both channels out; it is callable only
// on an rvalue.
Take Bounce::finish() && {
    while (!step(65536)) {
    }
    return finish_take(std::move(left_), std::move(right_), sample_rate_);
}

Take finish_take(std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate) {
    Take t;
    t.sample_rate = sample_rate;
    const std::size_t len = left.size();
    // Fade-out over the last 0.1 s (the whole take when shorter).
    const std::size_t fade = std::min<std::size_t>(len, static_cast<std::size_t>(0.1 * sample_rate));
    for (std::size_t k = 0; k < fade; ++k) {
        // The gain falls to exactly 0 on the last frame; the first faded frame gets 1 - 1/fade.
        const float g = 1.0f - static_cast<float>(k + 1) / static_cast<float>(fade);
        const std::size_t i = len - fade + k;
        left[i] *= g;
        // The right channel may be shorter, so it is faded only where it has frames.
        if (i < right.size()) right[i] *= g;
    }
    const std::size_t n = std::min(left.size(), right.size());
    float peak = 0.0f;
    // The peak is taken over both whole channels after the fade and before any limiting.
    for (float v : left) peak = std::max(peak, std::fabs(v));
    for (float v : right) peak = std::max(peak, std::fabs(v));
    t.peak = peak;

    std::vector<float> gain(n);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float p = std::max(std::fabs(left[i]), std::fabs(right[i]));
        // The gain brings the louder channel of the frame down to kCeiling: a frame at twice
        // kCeiling gets 0.5.
        gain[i] = p > kCeiling ? kCeiling / p : 1.0f;
        any = any || gain[i] < 1.0f;
    }
    if (any) {
        // w is the half width of the window: 240 frames at 48000 Hz, for a window of 481.
        const std::size_t w = static_cast<std::size_t>(0.005 * sample_rate);
        // Sliding minimum over [i - w, i + w] with a monotonic deque of indices.
        std::vector<float> m(n);
        std::deque<std::size_t> q;
        std::size_t pushed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t hi = std::min(n - 1, i + w);
            for (; pushed <= hi; ++pushed) {
                while (!q.empty() && !(gain[q.back()] < gain[pushed])) q.pop_back();
                q.push_back(pushed);
            }
            while (q.front() + w < i) q.pop_front();
            m[i] = gain[q.front()];
        }
        // Moving average of m over [i - w, i + w], 1.0 outside the take.
        std::vector<double> prefix(n + 1, 0.0);
        // Prefix sums give each window sum in constant time.
        for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + m[i];
        const double width = static_cast<double>(2 * w + 1);
        // A per-frame recovery coefficient for a 0.15 s time constant.
        const float c = static_cast<float>(1.0 - std::exp(-1.0 / (static_cast<double>(sample_rate) * 0.15)));
        float s = 1.0f, min_gain = 1.0f;
        std::size_t counted = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t lo = i >= w ? i - w : 0;
            const std::size_t hi = std::min(n - 1, i + w);
            // Window frames outside the take count as gain 1. At i = 0 with w = 240, the 240
            // missing frames on the left are added as 1.0 each.
            const double outside = static_cast<double>((w - (i - lo)) + (w - (hi - i)));
            const float a = static_cast<float>((prefix[hi + 1] - prefix[lo] + outside) / width);
            // The gain drops at once to the smoothed minimum but recovers toward 1 by only a
            // fraction c per frame.
            s = std::min(a, s + (1.0f - s) * c);
            left[i] *= s;
            right[i] *= s;
            min_gain = std::min(min_gain, s);
            if (s < 0.999f) ++counted;
        }
        float p2 = 0.0f;
        for (float v : left) p2 = std::max(p2, std::fabs(v));
        for (float v : right) p2 = std::max(p2, std::fabs(v));
        // The averaged gain can still leave a sample above the ceiling, so the whole take is
        // scaled once by the remaining excess.
        if (p2 > kCeiling) {
            const float f = kCeiling / p2;
            for (float& v : left) v *= f;
            for (float& v : right) v *= f;
            min_gain *= f;
        }
        t.min_gain = min_gain;
        // A fraction of the faded length. min_gain and limited keep Take's defaults when no frame
        // needed limiting.
        t.limited = static_cast<float>(counted) / static_cast<float>(len);
    }
    t.left = std::move(left);
    t.right = std::move(right);
    return t;
}

// Writes a 44-byte header for format 3 (IEEE float), 2 channels, 32 bits, 8-byte frames and a byte
// rate of rate × 8. Only frames that both channels have are written, interleaved left then right.
std::error_code Take::write_wav(int fd) const {
    const std::size_t n = std::min(left.size(), right.size());
    const auto n32 = static_cast<std::uint32_t>(n);  // the size fields wrap modulo 2^32
    std::array<unsigned char, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size is the 36 header bytes after this field plus the 8 × n data bytes.
    put32(h.data() + 4, 36u + 8u * n32);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 3);
    put16(h.data() + 22, 2);
    put32(h.data() + 24, sample_rate);
    put32(h.data() + 28, sample_rate * 8u);
    put16(h.data() + 32, 8);
    put16(h.data() + 34, 32);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, 8u * n32);
    Writer w(fd);
    w.put(h.data(), h.size());
    static_assert(std::endian::native == std::endian::little, "samples are written in memory order");
    for (std::size_t i = 0; i < n; ++i) {
        const float frame[2] = {left[i], right[i]};
        w.put(frame, sizeof frame);
    }
    return w.flush();
}

std::error_code Take::write_wav(const std::filesystem::path& path) const {
    // Creates or truncates the file; the 0666 mode is further narrowed by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    std::error_code e = write_wav(fd);
    // A failure to close is reported only when writing succeeded, so the first error wins.
    if (::close(fd) != 0 && !e) e = std::error_code(errno, std::generic_category());
    return e;
}

}  // namespace audio::bounce
