#pragma once
// Frame read-back: copies finished frames from a texture into a small ring of
// pixel-pack buffers and hands the pixels back as tightly packed rows, top row
// first, while the GPU goes on with the next frames. Slots go free -> staged
// (stage) -> in flight (after_submit) -> ready (its fence signalled, possibly seen
// during another slot's take) -> free (take copied it).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace render::readback {

struct Error {
    std::string message;
};

// What read-back needs of the GPU, one buffer per slot. The GL implementation is the
// real one; tests inject others to reach the failures GL cannot produce.
class Backend {
public:
    virtual ~Backend() = default;
    // Bytes per row of a slot's buffer for frames `width` pixels wide.
    virtual std::uint32_t row_bytes(std::uint32_t width) const = 0;
    // Whether a slot's buffer holds the bottom row first (the reader flips it).
    virtual bool bottom_up() const = 0;
    // Records the copy of `texture` (width x height, 4 bytes a texel) into the slot's buffer.
    virtual void copy(std::size_t slot, unsigned texture) = 0;
    // Asks for the slot's buffer to become readable once the submitted work is done;
    // false when refused at once.
    virtual bool request(std::size_t slot) = 0;
    // Without waiting: nothing while the request is pending, true when it succeeded,
    // false when it failed. Reports a finished request once.
    virtual std::optional<bool> test(std::size_t slot) = 0;
    // Waits without a time limit for the slot's request, or for all submitted work.
    virtual std::expected<void, std::string> wait(std::optional<std::size_t> slot) = 0;
    // The whole buffer of the slot, readable until unmap.
    virtual std::expected<std::span<const std::uint8_t>, std::string> map(std::size_t slot) = 0;
    virtual void unmap(std::size_t slot) = 0;
};

// The GL backend: a GL_PIXEL_PACK_BUFFER per slot and a fence per submission.
// Needs a current GL 3.3 core context for its whole life.
std::unique_ptr<Backend> gl_backend(std::uint32_t width, std::uint32_t height, std::size_t slots);

class Readback {
public:
    // On the current GL context.
    Readback(std::uint32_t width, std::uint32_t height, std::size_t slots);
    Readback(std::unique_ptr<Backend> backend, std::uint32_t width, std::uint32_t height, std::size_t slots);

    // Records the copy of the frame's texture into a free slot; none when every slot is in use.
    std::optional<std::size_t> stage(unsigned texture);
    // Right after the work that `stage` recorded was submitted.
    void after_submit(std::size_t slot, std::uint64_t submission);
    // Waits for the slot's frame and copies it into `out` (emptied first):
    // width x height x 4 bytes, rows from the top, bytes as the texture stores them.
    std::expected<void, Error> take(std::size_t slot, std::vector<std::uint8_t>& out);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t padded_row() const { return padded_row_; }
    const std::vector<std::size_t>& free_slots() const { return free_; }
    const std::vector<std::size_t>& ready_slots() const { return ready_; }
    std::optional<std::uint64_t> pending(std::size_t slot) const { return pending_[slot]; }

private:
    // Turns finished requests into messages (slot, mapped), in submission order.
    void pump();
    std::optional<std::pair<std::size_t, bool>> receive();

    std::unique_ptr<Backend> backend_;
    std::vector<std::optional<std::uint64_t>> pending_;
    std::vector<std::size_t> free_;   // the last entry is taken first
    std::vector<std::size_t> ready_;  // mapped, not yet taken
    std::deque<std::size_t> in_flight_;
    std::deque<std::pair<std::size_t, bool>> messages_;
    std::uint32_t width_, height_, padded_row_;
};

}  // namespace render::readback
