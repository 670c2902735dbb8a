// mp4::inspect allocates nothing, so that it may run in a forked child of a
// program with other threads (counting_new.hpp).
#include "export/mp4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "counting_new.hpp"
#include "filetest/temp_dir.hpp"

namespace {

using alloctest::allocations_of;
using export_::mp4::Found;

std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}
std::string box(const std::string& type, const std::string& body) { return be(8 + body.size(), 4) + type + body; }
std::string full(const std::string& type, const std::string& fields) { return box(type, be(0, 4) + fields); }
std::string track(const std::string& kind, std::uint32_t samples) {
    return box("trak", box("tkhd", std::string(84, '\0')) +
                           box("mdia", box("mdhd", std::string(24, '\0')) +
                                           full("hdlr", be(0, 4) + kind + std::string(12, '\0') + "name") +
                                           box("minf", box("stbl", box("stsd", std::string(8, '\0')) +
                                                                       full("stsz", be(0, 4) + be(samples, 4))))));
}

}  // namespace

// A file as the encoder writes it, with a sound track beside the video (the
// whole walk into `moov`), and a box whose type must be escaped in the text.
TEST(Mp4Inspect, AllocatesNothing) {
    filetest::TempDir tmp{"nivra-mp4-alloc"};
    const std::string ftyp = box("ftyp", "isom" + be(512, 4) + "isomiso2avc1mp41");
    const std::string moov = box("moov", box("mvhd", std::string(100, '\0')) + track("soun", 94) + track("vide", 120));
    const std::string mdat = be(1, 4) + "mdat" + be(16 + 6, 8) + "frames";
    const struct Case {
        const char* name;
        std::string bytes;
        Found::Case what;
    } cases[] = {
        {"whole", ftyp + box("free", "") + moov + mdat, Found::Case::Whole},
        {"cut short", ftyp + moov + be(100, 4) + "a\nb\x1b", Found::Case::BoxCut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const base::file::Fd fd(::open(tmp.file("v.mp4", c.bytes).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        Found found;
        EXPECT_EQ(allocations_of([&] { found = export_::mp4::inspect(fd.get()); }), 0);
        ASSERT_EQ(found.what, c.what);
        if (c.what == Found::Case::Whole) {
            // It walked the tracks: the count comes from the video track's table.
            EXPECT_TRUE(found.frames_known);
            EXPECT_EQ(found.frames, 120u);
        } else {
            // The counting sees what the text-making half allocates.
            EXPECT_GT(allocations_of([&] { (void)export_::mp4::describe(found); }), 0);
        }
    }
}
