/*
 * Copies rendered textures back to CPU memory through a fixed pool of slots, blocking only when a
 * caller needs a result that is not ready. Each slot goes through stage(), which copies a texture
 * into its buffer, then after_submit(), which asks for a completion signal, then take(). take()
 * waits if needed, maps the slot and returns a top-first image with rows of 4 × width bytes.
 * Finished slots reach take() as messages collected by pump(). GlBackend supplies the GPU side
 * with one pixel-pack buffer and one fence per slot.
 */
#include "render/readback.hpp"

#include <algorithm>
#include <cstring>

#include <epoxy/gl.h>
#include <fmt/format.h>

namespace render::readback {

namespace {

class GlBackend final : public Backend {
public:
    GlBackend(std::uint32_t width, std::uint32_t height, std::size_t slots)
        : width_(width), height_(height), buffers_(slots, 0), fences_(slots, nullptr) {
        // Each buffer holds one frame of 4-byte texels, so 1920 × 1080 needs 8,294,400 bytes.
        glGenBuffers(static_cast<GLsizei>(slots), buffers_.data());
        for (GLuint buffer : buffers_) {
            glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
            glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size()), nullptr, GL_STREAM_READ);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glGenFramebuffers(1, &fbo_);
        // Mesa can write the rows top first itself; otherwise take() flips them.
        invert_ = epoxy_has_gl_extension("GL_MESA_pack_invert");
    }

    ~GlBackend() override {
        for (GLsync& fence : fences_) {
            if (fence != nullptr) glDeleteSync(fence);
        }
        glDeleteBuffers(static_cast<GLsizei>(buffers_.size()), buffers_.data());
        glDeleteFramebuffers(1, &fbo_);
    }

    // GL packs rows tightly (pack alignment 4 with 4-byte texels): no 256-byte padding.
    std::uint32_t row_bytes(std::uint32_t width) const override { return 4 * width; }
    bool bottom_up() const override { return !invert_; }

    void copy(std::size_t slot, unsigned texture) override {
        GLint previous_read = 0;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous_read);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[slot]);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        if (invert_) glPixelStorei(GL_PACK_INVERT_MESA, 1);  // gl-check: optional
        // With a pack buffer bound, the null pointer means offset 0 into it, so the pixels are
        // queued into the slot's buffer rather than returned to client memory.
        glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_BGRA, GL_UNSIGNED_BYTE,
                     nullptr);
        if (invert_) glPixelStorei(GL_PACK_INVERT_MESA, 0);  // gl-check: optional
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous_read));
    }

    // Returns false when a fence is already pending or could not be made. The flush sends the
    // fence to the GPU so later polls can see it signal.
    bool request(std::size_t slot) override {
        if (fences_[slot] != nullptr) return false;  // a request is already pending
        fences_[slot] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        return fences_[slot] != nullptr;
    }

    std::optional<bool> test(std::size_t slot) override {
        GLsync& fence = fences_[slot];
        if (fence == nullptr) return std::nullopt;
        // A zero timeout only polls. nullopt means there is no fence or it is not done yet, and a
        // finished fence is deleted whichever way it ended.
        const GLenum state = glClientWaitSync(fence, 0, 0);
        if (state == GL_TIMEOUT_EXPIRED) return std::nullopt;
        glDeleteSync(fence);
        fence = nullptr;
        return state != GL_WAIT_FAILED;
    }

    // Without a slot, every submitted command is finished. With a slot, the fence is waited on in
    // one-second steps until signalled but left in place, so the next test() still reports the
    // slot done and deletes it.
    std::expected<void, std::string> wait(std::optional<std::size_t> slot) override {
        if (!slot) {
            glFinish();
            return {};
        }
        GLsync fence = fences_[*slot];
        if (fence == nullptr) return {};
        for (;;) {
            const GLenum state = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
            if (state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED) return {};
            if (state == GL_WAIT_FAILED) return std::unexpected(fmt::format("glClientWaitSync failed (GL error 0x{:x})", glGetError()));
        }
    }

    std::expected<std::span<const std::uint8_t>, std::string> map(std::size_t slot) override {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[slot]);
        // Unbinding right after mapping leaves the mapping open; unmap() rebinds the buffer to end
        // it.
        void* data = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(size()), GL_MAP_READ_BIT);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        if (data == nullptr) {
            return std::unexpected(fmt::format("glMapBufferRange returned no memory (GL error 0x{:x})", glGetError()));
        }
        return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size());
    }

    void unmap(std::size_t slot) override {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[slot]);
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }

private:
    std::size_t size() const { return std::size_t{row_bytes(width_)} * height_; }

    std::uint32_t width_, height_;
    std::vector<GLuint> buffers_;
    std::vector<GLsync> fences_;
    GLuint fbo_ = 0;
    bool invert_ = false;
};

}  // namespace

std::unique_ptr<Backend> gl_backend(std::uint32_t width, std::uint32_t height, std::size_t slots) {
    return std::make_unique<GlBackend>(width, height, slots);
}

Readback::Readback(std::uint32_t width, std::uint32_t height, std::size_t slots)
    : Readback(gl_backend(width, height, slots), width, height, slots) {}

// padded_row_ is the backend's row stride, which take() compares against the tight 4 × width row.
Readback::Readback(std::unique_ptr<Backend> backend, std::uint32_t width, std::uint32_t height, std::size_t slots)
    : backend_(std::move(backend)), pending_(slots), width_(width), height_(height),
      padded_row_(backend_->row_bytes(width)) {
    // Slot 0 is taken first, then 1, then 2...
    for (std::size_t i = slots; i-- > 0;) free_.push_back(i);
}

// Returns nullopt while every slot is staged and not yet taken.
std::optional<std::size_t> Readback::stage(unsigned texture) {
    if (free_.empty()) return std::nullopt;
    const std::size_t s = free_.back();
    free_.pop_back();
    backend_->copy(s, texture);
    return s;
}

// A refused request becomes a failure message at once, so take() frees the slot instead of waiting
// on it.
void Readback::after_submit(std::size_t slot, std::uint64_t submission) {
    pending_[slot] = submission;
    if (backend_->request(slot)) {
        in_flight_.push_back(slot);
    } else {
        messages_.emplace_back(slot, false);  // refused at once: fails like a failed mapping
    }
}

void Readback::pump() {
    // Never blocks: each finished slot becomes a message and the unfinished ones stay in flight.
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        const auto done = backend_->test(*it);
        if (!done) {
            ++it;
            continue;
        }
        messages_.emplace_back(*it, *done);
        it = in_flight_.erase(it);
    }
}

std::optional<std::pair<std::size_t, bool>> Readback::receive() {
    if (messages_.empty()) pump();
    if (messages_.empty()) return std::nullopt;
    const auto m = messages_.front();
    messages_.pop_front();
    return m;
}

// Loops until this slot is ready. Messages for other slots are kept in ready_, or freed if they
// failed, and a failure of this slot frees it and returns an error. When nothing is ready it
// waits, first on this slot's own fence if it is in flight, then for all submitted work, and then
// tries again.
std::expected<void, Error> Readback::take(std::size_t slot, std::vector<std::uint8_t>& out) {
    // The pending submission is forgotten up front, even if taking fails.
    pending_[slot].reset();
    bool polled = false;
    for (;;) {
        if (const auto m = receive()) {
            const auto [i, mapped] = *m;
            if (mapped) {
                ready_.push_back(i);
                continue;
            }
            free_.push_back(i);
            if (i == slot) return std::unexpected(Error{"readback buffer could not be mapped"});
            continue;
        }
        if (const auto it = std::find(ready_.begin(), ready_.end(), slot); it != ready_.end()) {
            *it = ready_.back();
            ready_.pop_back();
            break;
        }
        // The first wait is for this slot's own work; later ones for all submitted work.
        const bool in_flight = std::find(in_flight_.begin(), in_flight_.end(), slot) != in_flight_.end();
        auto waited = backend_->wait(!polled && in_flight ? std::optional<std::size_t>(slot) : std::nullopt);
        polled = true;
        if (!waited) return std::unexpected(Error{"waiting for the GPU: " + waited.error()});
    }

    const auto bytes = backend_->map(slot);
    if (!bytes) return std::unexpected(Error{"mapped range: " + bytes.error()});
    const std::size_t row = std::size_t{4} * width_;
    out.clear();
    out.resize(row * height_);
    const std::uint8_t* src = bytes->data();
    // One copy suffices when rows are tight and already top first. Otherwise rows are copied one
    // by one, and when bottom up output row r comes from source row height − 1 − r, e.g. row 0
    // from row 2 of three.
    if (row == padded_row_ && !backend_->bottom_up()) {
        std::memcpy(out.data(), src, row * height_);
    } else {
        for (std::uint32_t r = 0; r < height_; ++r) {
            const std::uint32_t from = backend_->bottom_up() ? height_ - 1 - r : r;
            std::memcpy(out.data() + r * row, src + std::size_t{from} * padded_row_, row);
        }
    }
    backend_->unmap(slot);
    // The slot returns to the free list only after unmapping, ready for the next stage().
    free_.push_back(slot);
    return {};
}

}  // namespace render::readback
