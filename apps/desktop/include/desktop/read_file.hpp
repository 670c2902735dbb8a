#pragma once
// Reading an input file without ever blocking on it or reading without bound:
// the file is opened non-blocking, must be a regular file, and is read up to a cap.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace desktop {

inline constexpr std::size_t midi_cap = 512u << 20;  // MIDI files
inline constexpr std::size_t text_cap = 64u << 10;   // settings and theme files

struct ReadError {
    int code = 0;         // errno of a system failure, 0 for a refused kind of file
    std::string message;  // what the user sees
};

// The whole file, or why it was refused.
std::expected<std::string, ReadError> read_capped(const std::filesystem::path& path, std::size_t cap);

// Exactly the first `n` bytes; false when the file is not a regular file, is
// shorter or cannot be read.
std::expected<std::string, ReadError> read_prefix(const std::filesystem::path& path, std::size_t n);

}  // namespace desktop
