/*
 * The Linux frame publisher: `open` ignores the size and never fails, returning a `WindowCapture`
 * that keeps the given name. `describe` puts that name into the user's setup instructions.
 */
#include "stream_out/window_capture.hpp"

namespace stream_out {

namespace window_capture {

std::string WindowCapture::describe() const {
    return "add a Screen Capture (PipeWire) source in window mode and pick \"" + name +
           "\"; the window is the output and its alpha survives";
}

}  // namespace window_capture

std::expected<std::unique_ptr<TextureSender>, std::string> open(const std::string& name, std::uint32_t,
                                                                std::uint32_t) {
    return std::make_unique<window_capture::WindowCapture>(name);
}

}  // namespace stream_out
