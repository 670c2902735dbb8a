#pragma once
// Publishing the window's frames to a capture or streaming program.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace stream_out {

// A GL texture name; 0 is never a texture.
using Texture = unsigned int;

// A frame publisher. The shell renders or copies each window frame into
// `target` (when there is one) and calls `publish` once per frame.
class TextureSender {
public:
    virtual ~TextureSender() = default;
    // The transport's name, shown in the log and the stream_started event.
    virtual const char* path() const = 0;
    // The texture to draw the frame into before publishing; none when no copy is needed.
    virtual std::optional<Texture> target() const = 0;
    virtual std::expected<void, std::string> resize(std::uint32_t width, std::uint32_t height) = 0;
    virtual std::expected<void, std::string> publish() = 0;
    // Whether some receiver takes the frames; none when the publisher cannot tell.
    virtual std::optional<bool> receivers() const = 0;
    virtual void rendered_into_target() {}
    // How the user receives the stream.
    virtual std::string describe() const = 0;
};

// The publisher of this platform.
std::expected<std::unique_ptr<TextureSender>, std::string> open(const std::string& name, std::uint32_t width,
                                                                std::uint32_t height);

}  // namespace stream_out
