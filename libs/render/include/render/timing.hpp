#pragma once
// GPU time per window frame from pairs of timestamp queries, without ever making
// the CPU wait for the GPU.
//
// Each frame borrows one of five slots. Its passes stamp the slot's begin and end
// queries; the next frame's resolve hands the slot on, after_submit starts waiting
// for it, and a later collect reads the pair, turns it into milliseconds and frees
// the slot. A frame that finds no free slot is not measured.
//
// Per frame: collect, take_slot, painter encode (stamp_begin/stamp_end), resolve,
// submit, after_submit.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace render::timing {

inline constexpr std::size_t kSlots = 5;

// Where the two timestamps of a slot stand when polled.
enum class Mapping { pending, mapped, failed };

struct Stamps {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The timestamp store behind the timer: GL timestamp queries in the program, a
// scripted fake in tests (GL never fails a read, but the timer must cope if one does).
class Queries {
public:
    virtual ~Queries() = default;
    // Records a timestamp into query q (slot q / 2, begin when q is even).
    virtual void stamp(std::uint32_t query) = 0;
    // Whether the slot's two timestamps can be read yet; never blocks.
    virtual Mapping poll(std::size_t slot) = 0;
    // The slot's two timestamps, or none when they cannot be obtained.
    virtual std::optional<Stamps> read(std::size_t slot) = 0;
};

class GpuTimer {
public:
    // None when the context has no timestamp counter (0 counter bits); then no GL
    // object is created. Needs a current GL context.
    static std::optional<GpuTimer> create();

    GpuTimer(std::unique_ptr<Queries> queries, float period_ns);

    // Takes the most recently freed slot as the current one, or leaves none.
    void take_slot();

    // The painter's timestamp writes into the current slot (nothing without one).
    void stamp_begin();
    void stamp_end();

    // After the frame's passes are recorded: hands on last frame's slot and queues
    // this frame's.
    void resolve();

    // Right after the frame's submit: starts waiting for the slot resolve handed on.
    void after_submit();

    // Milliseconds of every slot that became readable, in completion order; never waits.
    std::vector<float> collect();

    std::unique_ptr<Queries> queries;
    std::vector<std::size_t> free;       // taken from and returned to the end
    std::deque<std::size_t> queued;      // written, waiting for resolve
    std::deque<std::size_t> in_flight;   // after_submit done, waiting to be readable
    std::optional<std::size_t> current;  // the slot this frame's passes write
    std::optional<std::size_t> resolved; // handed on by resolve, for after_submit
    float period;                        // nanoseconds per tick

private:
    // Bit 0: begin written, bit 1: end written, since the slot was taken. A slot
    // whose frame was never stamped is freed without a time instead of reading
    // queries that hold nothing.
    std::uint8_t written_[kSlots] = {};
};

// Milliseconds between two timestamps; 0 when the end lies before the begin.
float elapsed_ms(Stamps stamps, float period_ns);

}  // namespace render::timing
