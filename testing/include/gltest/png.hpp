#pragma once
// Writes a read-back frame to a PNG file so a person can look at it.

#include <cstdint>
#include <filesystem>
#include <span>

namespace gltest {

// `bgra` holds width x height pixels, rows top first, bytes B, G, R, A.
// Returns false when the file cannot be written.
bool write_png_bgra(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint8_t> bgra);

}  // namespace gltest
