/*
 * Writes a tightly packed BGRA image as an RGBA PNG through stb_image_write, creating the parent
 * folders first. It returns false when a size is zero, when the buffer is shorter than width ×
 * height × 4 bytes, or when the write fails; bytes past that size are ignored.
 */
#include "gltest/png.hpp"

#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace gltest {

bool write_png_bgra(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint8_t> bgra) {
    const std::size_t n = static_cast<std::size_t>(width) * height * 4;
    if (bgra.size() < n || width == 0 || height == 0) return false;
    std::vector<std::uint8_t> rgba(n);
    // Swaps bytes 0 and 2 of each pixel and keeps green and alpha in place.
    for (std::size_t i = 0; i < n; i += 4) {
        rgba[i] = bgra[i + 2];
        rgba[i + 1] = bgra[i + 1];
        rgba[i + 2] = bgra[i];
        rgba[i + 3] = bgra[i + 3];
    }
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    return stbi_write_png(path.c_str(), static_cast<int>(width), static_cast<int>(height), 4,
                          rgba.data(), static_cast<int>(width) * 4) != 0;
}

}  // namespace gltest
