/*
 * Measures GPU time per frame with pairs of timestamp queries spread over five reusable slots,
 * query 2*slot for the begin and 2*slot+1 for the end. A slot moves from free to current
 * (take_slot), has its stamps written, goes to queued and then resolved over two resolve calls,
 * reaches in_flight at after_submit, and returns to free once collect has read it. written_ keeps
 * a two-bit mask per slot, so a slot missing either stamp is recycled without reading. The GL
 * backend sits behind Queries, so GpuTimer can run on other implementations.
 */
#include "render/timing.hpp"

#include <epoxy/gl.h>

namespace render::timing {

namespace {

class GlQueries final : public Queries {
public:
    GlQueries() { glGenQueries(static_cast<GLsizei>(2 * kSlots), ids_); }
    ~GlQueries() override { glDeleteQueries(static_cast<GLsizei>(2 * kSlots), ids_); }
    GlQueries(const GlQueries&) = delete;
    GlQueries& operator=(const GlQueries&) = delete;

    void stamp(std::uint32_t query) override { glQueryCounter(ids_[query], GL_TIMESTAMP); }

    Mapping poll(std::size_t slot) override {
        // Results become available in submission order, so the end query being
        // ready means the begin query is too; both are checked anyway.
        for (std::size_t q : {2 * slot + 1, 2 * slot}) {
            GLint available = 0;
            glGetQueryObjectiv(ids_[q], GL_QUERY_RESULT_AVAILABLE, &available);
            if (!available) return Mapping::pending;
        }
        return Mapping::mapped;
    }

    std::optional<Stamps> read(std::size_t slot) override {
        Stamps s;
        glGetQueryObjectui64v(ids_[2 * slot], GL_QUERY_RESULT, &s.begin);
        glGetQueryObjectui64v(ids_[2 * slot + 1], GL_QUERY_RESULT, &s.end);
        return s;
    }

private:
    GLuint ids_[2 * kSlots] = {};
};

}  // namespace

float elapsed_ms(Stamps stamps, float period_ns) {
    // An end stamp earlier than the begin stamp gives 0 rather than wrapping around.
    const std::uint64_t ticks = stamps.end < stamps.begin ? 0 : stamps.end - stamps.begin;
    // 2,500,000 ticks at a 1 ns period give 2.5 ms.
    return static_cast<float>(ticks) * period_ns / 1000000.0f;
}

std::optional<GpuTimer> GpuTimer::create() {
    GLint bits = 0;
    glGetQueryiv(GL_TIMESTAMP, GL_QUERY_COUNTER_BITS, &bits);
    // A timestamp counter with zero bits cannot time anything, so no timer is made.
    if (bits == 0) return std::nullopt;
    // GL timestamps count nanoseconds.
    return GpuTimer(std::make_unique<GlQueries>(), 1.0f);
}

GpuTimer::GpuTimer(std::unique_ptr<Queries> q, float period_ns)
    : queries(std::move(q)), free{0, 1, 2, 3, 4}, period(period_ns) {}

void GpuTimer::take_slot() {
    // There is at most one current slot. With none free, the frame goes untimed and both stamp
    // calls do nothing.
    if (current || free.empty()) return;
    current = free.back();
    free.pop_back();
    // Clears the marks left from the slot's previous use.
    written_[*current] = 0;
}

void GpuTimer::stamp_begin() {
    if (!current) return;
    queries->stamp(static_cast<std::uint32_t>(2 * *current));
    written_[*current] |= 1;
}

void GpuTimer::stamp_end() {
    if (!current) return;
    queries->stamp(static_cast<std::uint32_t>(2 * *current + 1));
    written_[*current] |= 2;
}

void GpuTimer::resolve() {
    // The previous frame's slot is handed on before this frame's is queued, so a
    // frame never resolves its own slot.
    if (!queued.empty()) {
        resolved = queued.front();
        queued.pop_front();
    }
    if (current) {
        queued.push_back(*current);
        current.reset();
    }
}

void GpuTimer::after_submit() {
    // A slot enters in_flight only after submission, so it is not polled before its commands are
    // sent.
    if (!resolved) return;
    in_flight.push_back(*resolved);
    resolved.reset();
}

std::vector<float> GpuTimer::collect() {
    std::vector<float> times;
    while (!in_flight.empty()) {
        const std::size_t slot = in_flight.front();
        // A slot without both stamps has nothing to read and goes straight back to free.
        if (written_[slot] != 3) {
            in_flight.pop_front();
            free.push_back(slot);
            continue;
        }
        const Mapping m = queries->poll(slot);
        // Stops at the first pending slot, so slots are collected in the order they were queued.
        if (m == Mapping::pending) break;
        in_flight.pop_front();
        if (m == Mapping::failed) continue;  // the slot leaves the cycle for good
        if (const auto stamps = queries->read(slot)) times.push_back(elapsed_ms(*stamps, period));
        free.push_back(slot);
    }
    return times;
}

}  // namespace render::timing
