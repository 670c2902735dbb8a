#pragma once
// Reading a theme or preset file safely: opened without blocking, only a
// regular file, and never more than a small cap.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace themes::file {

// A full theme is about 1.5 KB; anything beyond this is refused.
inline constexpr std::size_t max_size = 64 * 1024;

// The whole file as text, or the reason it cannot be read ("not a regular
// file", "larger than 64 KiB", "not valid UTF-8" or the system's error text).
std::expected<std::string, std::string> read(const std::filesystem::path& path);

}  // namespace themes::file
