#pragma once
// A small bounds-checked reader of the parts of a SoundFont 2 file the program
// shows: the bank name (INFO/INAM) and the number of presets (pdta/phdr). It
// reads through a caller-supplied function so that the sample data (usually
// most of the file) is skipped rather than read. Hostile input is refused with
// a reason; nothing is allocated from a length the file claims.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace audio::sf2 {

struct Info {
    std::string name;  // INAM up to its first NUL, at most 256 bytes, as stored
    std::uint32_t presets = 0;
};

// Fills `out` with the bytes at `offset`; false when they cannot be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// `size` is the file's size in bytes.
std::expected<Info, std::string> read_info(const ReadAt& read, std::uint64_t size);

}  // namespace audio::sf2
