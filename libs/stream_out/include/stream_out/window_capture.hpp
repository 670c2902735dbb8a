#pragma once
// On Linux the window itself is the stream: the user adds a PipeWire window
// capture in the streaming program, which takes the window's pixels (alpha too).

#include "stream_out/sender.hpp"

namespace stream_out::window_capture {

class WindowCapture final : public TextureSender {
public:
    explicit WindowCapture(std::string name) : name(std::move(name)) {}

    const char* path() const override { return "pipewire"; }
    std::optional<Texture> target() const override { return std::nullopt; }
    std::expected<void, std::string> resize(std::uint32_t, std::uint32_t) override { return {}; }
    std::expected<void, std::string> publish() override { return {}; }
    std::optional<bool> receivers() const override { return std::nullopt; }
    std::string describe() const override;

    std::string name;
};

}  // namespace stream_out::window_capture
