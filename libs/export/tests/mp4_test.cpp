/*
 * Tests export_::mp4's check, which decides whether an MP4 on disk is whole. A file is whole when
 * its top-level boxes tile it exactly and include ftyp, moov and mdat; otherwise check returns one
 * exact error text. Small byte builders assemble box headers in 32-bit, 64-bit and run-to-end
 * forms, including boxes whose sizes lie. Further cases cover the frame count taken from the
 * single video track's sample table, the refusal of FIFOs and directories, and a sparse file past
 * 5 GiB. The last test sends inspect's Found from a forked child as raw bytes and checks that
 * describe makes the same texts from it.
 */
#include "export/mp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "filetest/temp_dir.hpp"

namespace fs = std::filesystem;
using export_::mp4::check;

namespace {

// Writes the low `bytes` bytes of v most significant first, the big-endian order of box fields;
// be(512, 4) gives the bytes 00 00 02 00.
std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// A box with a 32-bit size, its size given outright (for boxes that lie), or its own.
std::string box(const std::string& type, const std::string& body) { return be(8 + body.size(), 4) + type + body; }
// Writes `size` as given rather than the body's length, so a box can claim less than its own
// header or more than the file holds.
std::string box_claiming(std::uint32_t size, const std::string& type, const std::string& body = "") {
    return be(size, 4) + type + body;
}
// A box with size 1 and a 64-bit size after its type.
std::string large(const std::string& type, const std::string& body, std::uint64_t claimed = 0) {
    // The 16 counts the 4-byte size, the type and the 8-byte size; a `claimed` of 0 picks that
    // true length, so a claim of exactly 0 cannot be built this way.
    return be(1, 4) + type + be(claimed ? claimed : 16 + body.size(), 8) + body;
}
// A box with size 0: it runs to the end of the file.
std::string to_end(const std::string& type, const std::string& body) { return be(0, 4) + type + body; }

// 32 bytes, an 8-byte header and a 24-byte body; offsets quoted in the texts, such as byte 32 and
// byte 148, count from here.
const std::string kFtyp = box("ftyp", "isom" + be(512, 4) + "isomiso2avc1mp41");
// 116 bytes: the moov header plus a 108-byte mvhd of zeros, the length the cut-short case quotes.
const std::string kMoov = box("moov", box("mvhd", std::string(100, '\0')));
// 14 bytes, an 8-byte header and a 6-byte body.
const std::string kMdat = box("mdat", "frames");

}  // namespace

// Each case expects either the whole file's byte count or one exact text. In the text case, the
// characters "stub" are read as a big-endian size of 1937012066 and " vid" as the type, with 10
// bytes present.
TEST(Mp4, AWholeFileIsOneWhoseBoxesTileItWithFtypMoovAndMdat) {
    filetest::TempDir tmp{"nivra-mp4"};
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: whole
    } cases[] = {
        {"as the encoder writes it with faststart", kFtyp + box("free", "") + kMoov + kMdat, ""},
        {"moov after mdat", kFtyp + kMdat + kMoov, ""},
        {"a 64-bit mdat", kFtyp + kMoov + large("mdat", "frames"), ""},
        {"an mdat to the end of the file", kFtyp + kMoov + to_end("mdat", "frames"), ""},
        {"an empty file", "", "the file is empty"},
        {"four bytes", std::string("\0\0\0\x08", 4), "its last box header is cut short: 4 of 8 bytes"},
        {"text", "stub video", "its last box ( vid) is cut short: 10 of 1937012066 bytes"},
        {"bytes after the last box", kFtyp + kMoov + kMdat + "abc", "its last box header is cut short: 3 of 8 bytes"},
        {"a full disk before the end was written", kFtyp + kMdat, "it has no moov box"},
        {"only the frames", kMdat, "it has no ftyp or moov box"},
        {"none of the three", box("free", "x"), "it has no ftyp, moov or mdat box"},
        {"the end cut short", kFtyp + kMdat + kMoov.substr(0, 40), "its last box (moov) is cut short: 40 of 116 bytes"},
        {"a 64-bit header cut short", kFtyp + kMoov + (be(1, 4) + "mdat" + "1234"),
         "its last box header (mdat) is cut short: 12 of 16 bytes"},
        {"a size inside its own header", kFtyp + box_claiming(4, "moov") + kMdat,
         "its box (moov) at byte 32 claims 4 bytes, less than its 8-byte header"},
        {"a 64-bit size inside its own header", kFtyp + kMoov + large("mdat", "frames", 15),
         "its box (mdat) at byte 148 claims 15 bytes, less than its 16-byte header"},
        {"a 64-bit size past anything", kFtyp + kMoov + large("mdat", "frames", ~0ull),
         "its last box (mdat) is cut short: 22 of 18446744073709551615 bytes"},
        {"a type that would split a log line", kFtyp + box_claiming(100, "a\nb\x1b"),
         "its last box (a\\nb\\u{1b}) is cut short: 8 of 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp.path() / "v.mp4";
        // trunc lets each case replace the last one; the temporary stream is flushed and closed at
        // the end of the statement, before check opens the path.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
        const auto r = check(p);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            // The reported size must equal every byte written, so any gap or trailing byte the
            // check missed would show here.
            EXPECT_EQ(r->bytes, c.bytes.size());
        } else {
            ASSERT_FALSE(r.has_value()) << "judged whole";
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// A video past 4 GiB is judged by its headers alone: its sizes take 64 bits,
// and the check reads a few bytes however long the file.
TEST(Mp4, ALongFileIsJudgedByItsHeadersAlone) {
    filetest::TempDir tmp{"nivra-mp4"};
    const fs::path p = tmp.path() / "long.mp4";
    // 5 GiB plus 3, so both the mdat's size and the file's length exceed 32 bits.
    const std::uint64_t frames = (5ull << 30) + 3;
    // Only 164 header bytes (32 + 116 + 16) are written; the mdat claims 16 + frames = 5368709139
    // bytes.
    const std::string head = kFtyp + kMoov + large("mdat", "", 16 + frames);
    {
        // The stream is destroyed here, so the header is on disk before truncate changes the
        // length.
        std::ofstream(p, std::ios::binary) << head;
    }
    // Extending with truncate leaves a hole, so the test needs no 5 GiB of disk and check must
    // judge from the headers without reading the frames.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(head.size() + frames)), 0);  // sparse
    const auto r = check(p);
    ASSERT_TRUE(r.has_value()) << r.error();
    // 164 + 5368709123 = 5368709287 bytes.
    EXPECT_EQ(r->bytes, head.size() + frames);
    // One byte short: the mdat now holds 5368709287 - 1 - 148 = 5368709138 of its claimed
    // 5368709139 bytes.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(head.size() + frames - 1)), 0);
    EXPECT_EQ(check(p).error(), "its last box (mdat) is cut short: 5368709138 of 5368709139 bytes");
}

TEST(Mp4, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    filetest::TempDir tmp{"nivra-mp4"};
    const fs::path fifo = tmp.path() / "fifo.mp4";
    // Nothing ever opens this FIFO for writing, so a check that opened it for reading in blocking
    // mode would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(check(fifo).error(), "not a regular file (a FIFO)");  // no writer: opening it did not wait
    EXPECT_EQ(check(tmp.path()).error(), "is a directory");
    // The fd overload sees only an open descriptor, and its text for a directory differs from the
    // text given for the directory's path.
    const base::file::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(check(dir.get()).error(), "it is not a regular file");
    // A missing path reports the system's error text as it stands.
    EXPECT_EQ(check(tmp.path() / "missing.mp4").error(), "No such file or directory");
}

namespace {

// A full box: version and flags (zero), then its fields.
std::string full(const std::string& type, const std::string& fields) { return box(type, be(0, 4) + fields); }
// hdlr fields after version and flags: four zero bytes, the four-byte handler kind such as vide or
// soun, twelve zero bytes, then a name.
std::string handler(const std::string& kind) { return full("hdlr", be(0, 4) + kind + std::string(12, '\0') + "name"); }
// A track of `kind` whose sample table holds `sizes` (stsz or stz2, or anything else in its place).
std::string track(const std::string& kind, const std::string& sizes) {
    // Nests trak, mdia, minf and stbl, where the sample sizes sit, with zero-filled tkhd, mdhd,
    // vmhd and stsd boxes around them.
    return box("trak", box("tkhd", std::string(84, '\0')) +
                           box("mdia", box("mdhd", std::string(24, '\0')) + handler(kind) +
                                           box("minf", box("vmhd", std::string(12, '\0')) +
                                                           box("stbl", box("stsd", std::string(8, '\0')) + sizes))));
}
// Sample size 0, meaning per-sample entries follow, then the count and `count` four-byte entries;
// stsz(977) makes a 3928-byte box with 3908 bytes of entries.
std::string stsz(std::uint32_t count) { return full("stsz", be(0, 4) + be(count, 4) + std::string(4 * count, '\x01')); }
// Compact sizes: the word 16, then the count, with no entry table after it; the cases still expect
// the count to be taken.
std::string stz2(std::uint32_t count) { return full("stz2", be(16, 4) + be(count, 4)); }
// A whole file whose moov holds the given tracks after a zero mvhd, between kFtyp and kMdat.
std::string movie(const std::string& tracks) {
    return kFtyp + box("moov", box("mvhd", std::string(100, '\0')) + tracks) + kMdat;
}

}  // namespace

// The frames a whole file holds are the one video track's sample count; a
// file that does not say, or says it in a way that does not hold together,
// is whole with no count, and the count is never read from beyond its box.
TEST(Mp4, TheFramesAreTheVideoTracksSampleCount) {
    // Every case is a whole file; the count is empty unless exactly one video track has a size
    // table that fits inside its box and no moof box shows fragments.
    filetest::TempDir tmp{"nivra-mp4"};
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::uint64_t> frames;
    } const cases[] = {
        {"a video track", movie(track("vide", stsz(977))), 977},
        {"compact sizes", movie(track("vide", stz2(9))), 9},
        {"the sound's track beside it", movie(track("soun", stsz(94)) + track("vide", stsz(120))), 120},
        {"a 64-bit moov", kFtyp + large("moov", track("vide", stsz(5))) + kMdat, 5},
        {"no frames at all", movie(track("vide", stsz(0))), 0},
        {"no moov contents", kFtyp + kMoov + kMdat, std::nullopt},
        {"only a sound track", movie(track("soun", stsz(94))), std::nullopt},
        {"two video tracks", movie(track("vide", stsz(3)) + track("vide", stsz(4))), std::nullopt},
        {"a sample table without sizes", movie(track("vide", box("stts", std::string(8, '\0')))), std::nullopt},
        {"a stsz cut before its count", movie(track("vide", box("stsz", be(0, 4) + be(0, 4)))), std::nullopt},
        {"a child box past its parent", movie(box("trak", box_claiming(4000, "mdia", handler("vide")))), std::nullopt},
        {"frames in fragments", movie(track("vide", stsz(0))) + box("moof", "") + kMdat, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp.path() / "v.mp4";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
        const auto r = check(p);
        ASSERT_TRUE(r.has_value()) << r.error();
        // Even with no frame count, the file's full size must still come back.
        EXPECT_EQ(r->bytes, c.bytes.size());
        EXPECT_EQ(r->frames, c.frames);
    }
}

namespace {

// What inspect finds in `fd` when it runs in a forked child, sent back as the
// struct's bytes; none when the child did not send them whole.
std::optional<export_::mp4::Found> found_in_a_child(int fd) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    // If fork fails, child is -1 and the parent path runs: read gets end of file at once and the
    // waitpid check returns none.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child inspects the shared descriptor and writes the raw bytes of Found. It uses
        // _exit so the test framework's teardown and atexit handlers do not run a second time;
        // status 1 marks a short write.
        const export_::mp4::Found found = export_::mp4::inspect(fd);
        ::_exit(::write(pipe[1], &found, sizeof found) == static_cast<ssize_t>(sizeof found) ? 0 : 1);
    }
    ::close(pipe[1]);
    unsigned char bytes[sizeof(export_::mp4::Found)];
    std::size_t got = 0;
    // Reads until the struct is full or the pipe gives end of file or an error; the write end was
    // closed above, so end of file arrives when the child exits.
    for (ssize_t n; got < sizeof bytes && (n = ::read(pipe[0], bytes + got, sizeof bytes - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(pipe[0]);
    int status = 0;
    // A failed fork, a nonzero exit, a signal or a short read all give none, so a partial struct
    // is never used.
    if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0 || got != sizeof bytes) return std::nullopt;
    export_::mp4::Found found;
    // Found travels as raw bytes, so it must stay trivially copyable for this memcpy to rebuild
    // it.
    std::memcpy(&found, bytes, sizeof found);
    return found;
}

}  // namespace

// The reading half runs in a forked child and hands its finding back as
// bytes; the texts made from them are the check's.
TEST(Mp4, WhatInspectFindsInAForkedChildMakesTheSameTexts) {
    filetest::TempDir tmp{"nivra-mp4"};
    const struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: whole
        std::optional<std::uint64_t> frames;
    } cases[] = {
        {"whole, with its frames", movie(track("soun", stsz(94)) + track("vide", stsz(120))), "", 120},
        {"whole, frames untold", kFtyp + kMoov + large("mdat", "frames"), "", std::nullopt},
        {"an empty file", "", "the file is empty", std::nullopt},
        {"four bytes", std::string("\0\0\0\x08", 4), "its last box header is cut short: 4 of 8 bytes", std::nullopt},
        {"a 64-bit header cut short", kFtyp + kMoov + (be(1, 4) + "mdat" + "1234"),
         "its last box header (mdat) is cut short: 12 of 16 bytes", std::nullopt},
        {"a 64-bit size inside its own header", kFtyp + kMoov + large("mdat", "frames", 15),
         "its box (mdat) at byte 148 claims 15 bytes, less than its 16-byte header", std::nullopt},
        {"a type that would split a log line", kFtyp + box_claiming(100, "a\nb\x1b"),
         "its last box (a\\nb\\u{1b}) is cut short: 8 of 100 bytes", std::nullopt},
        {"none of the three", box("free", "x"), "it has no ftyp, moov or mdat box", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // tmp.file writes the case's bytes; the child gets the open descriptor, not the path.
        const base::file::Fd fd(::open(tmp.file("v.mp4", c.bytes).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto found = found_in_a_child(fd.get());
        ASSERT_TRUE(found.has_value()) << "the child sent nothing whole";
        // describe runs in the parent on the copied Found and must give the same texts and counts
        // that check gives on a path.
        const auto r = export_::mp4::describe(*found);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->bytes, c.bytes.size());
            EXPECT_EQ(r->frames, c.frames);
        } else {
            ASSERT_FALSE(r.has_value()) << "judged whole";
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A directory descriptor must yield the same text the fd overload of check gives.
    const base::file::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto found = found_in_a_child(dir.get());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(export_::mp4::describe(*found).error(), "it is not a regular file");
    // Zeroed bytes, where a child's answer never came, are no whole file.
    EXPECT_EQ(export_::mp4::describe(export_::mp4::Found{}).error(), "its check gave no answer (case 0)");
}
