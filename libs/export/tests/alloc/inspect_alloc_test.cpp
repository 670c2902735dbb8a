// mp4::inspect allocates nothing, so that it may run in a forked child of a
// program with other threads. Its own binary: it replaces the global operator
// new, which would hide the sanitizer build's own checks of new and delete
// from every other test.
#include "export/mp4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "filetest/temp_dir.hpp"

namespace {

// Calls of operator new while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

// Every form but the aligned ones, so that each delete meets a new of its own
// kind (the sanitizer build checks that they pair).
void* operator new(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& nothrow) noexcept { return ::operator new(n, nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using export_::mp4::Found;

// The allocations `call` makes.
template <class Call>
long allocations_of(Call&& call) {
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations.load();
}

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
