#pragma once
// Whether a file is a whole MP4: what an export is judged by once its encoder
// has ended, rather than by the encoder's words or its exit status. An encoder
// may recover from a damaged input and exit 0 with a whole file, exit 0 having
// written nothing, or finish a whole file when it is told to stop and exit 255.
//
// Whole means that the top-level boxes tile the file exactly (each box's size
// is its 32-bit size, or the 64-bit size after its type when that is 1, or the
// rest of the file when it is 0) and that `ftyp`, `moov` and `mdat` are among
// them. A full disk leaves a file without `moov` or with its last box cut
// short; an encoder that wrote nothing leaves an empty one.
//
// Only the box headers are read (and inside `moov`, the few fields that give
// the frames), each box skipped with a positioned read past it: a check costs
// a few reads however long the video, and no length the file claims is ever
// allocated. Plain system calls; no thread of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace export_::mp4 {

// A whole MP4: its size, and the frames of its video track when the file
// says: the sample count of the one video track's `stsz` (or `stz2`) box in
// `moov` (moov > trak > mdia > minf > stbl, the track's kind from its
// mdia > hdlr). None when it has no such track or more than one, when the
// boxes inside `moov` do not nest as they claim, or when the frames are in
// fragments (`moof`) the count does not hold. The boxes inside `moov` are
// walked as the top-level ones are, a bounded number of them.
struct Whole {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> frames;
};

// The file when it is a whole MP4; else what is wrong with it, as a phrase to
// follow "the video is not whole: ": "the file is empty", "it has no moov
// box", "its last box (mdat) is cut short: 100 of 5000 bytes", "its box
// (moov) at byte 24 claims 4 bytes, less than its 8-byte header", "it is not
// a regular file", or the system's text when it cannot be read.
std::expected<Whole, std::string> check(int fd);
// The same for the file at `path`, opened as base::file::open_regular opens
// it: without blocking (a FIFO put there cannot hang the caller), and only a
// regular file ("is a directory", "not a regular file (a FIFO)" otherwise).
std::expected<Whole, std::string> check(const std::filesystem::path& path);

}  // namespace export_::mp4
