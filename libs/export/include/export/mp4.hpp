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
//
// The check comes in two halves: `inspect` reads the file and says what it
// found as plain data, and `describe` makes the texts from that. `inspect`
// makes only system calls (fstat, pread): no allocation, no lock, no
// exception, so it may run in a forked child of a program with other threads
// (whose locks the child's copy of memory holds as they were), and its
// `Found`, trivially copyable, may go back to the parent as bytes.

#include <array>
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

// What `inspect` found: which case it is and the figures its text needs.
struct Found {
    // 0 is none of them: a Found that inspect did not fill in (zeroed bytes
    // where a child's answer never came) is never taken for a whole file.
    enum class Case : std::uint8_t {
        Whole = 1,       // `bytes`, and `frames` when `frames_known`
        Unreadable,      // fstat or a read failed with `error` (an errno value)
        Changed,         // a read found the file shorter than its size said
        NotRegular,      // not a regular file
        Empty,           // no bytes at all
        HeaderCut,       // the last box's 8-byte header: only `left` bytes of it
        LargeHeaderCut,  // the last box (`type`) has a 64-bit size: only `left` of its `header` bytes
        SizeInHeader,    // the box (`type`) at `at` claims `size` bytes, less than its `header`
        BoxCut,          // the last box (`type`) claims `size` bytes: only `left` are there
        Missing,         // the boxes tile the file, but those in `missing` are not among them
    };
    // Bits of `missing`.
    static constexpr std::uint8_t kFtyp = 1 << 0, kMoov = 1 << 1, kMdat = 1 << 2;

    Case what{};
    int error = 0;
    std::uint64_t bytes = 0;     // the file's size
    std::uint64_t at = 0;        // where the box starts
    std::uint64_t left = 0;      // the file's bytes from `at` on
    std::uint64_t size = 0;      // what the box claims, header included
    std::uint64_t header = 0;    // the box header's bytes: 8, or 16 with a 64-bit size
    std::array<char, 4> type{};  // the box's type as the file has it (any bytes)
    std::uint8_t missing = 0;
    bool frames_known = false;
    std::uint64_t frames = 0;
};

// The check's reading half: system calls only (see above).
Found inspect(int fd) noexcept;
// The file when `found` says it is a whole MP4; else what is wrong with it,
// as a phrase to follow "the video is not whole: ": "the file is empty", "it
// has no moov box", "its last box (mdat) is cut short: 100 of 5000 bytes",
// "its box (moov) at byte 24 claims 4 bytes, less than its 8-byte header",
// "it is not a regular file", or the system's text when it cannot be read.
// A box type reaches the text escaped (base::text::escaped).
std::expected<Whole, std::string> describe(const Found& found);

// describe(inspect(fd)).
std::expected<Whole, std::string> check(int fd);
// The same for the file at `path`, opened as base::file::open_regular opens
// it: without blocking (a FIFO put there cannot hang the caller), and only a
// regular file ("is a directory", "not a regular file (a FIFO)" otherwise).
std::expected<Whole, std::string> check(const std::filesystem::path& path);

}  // namespace export_::mp4
