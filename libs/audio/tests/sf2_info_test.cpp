// The INFO reader on in-memory files, and the fuzz seeds it is run from. Run
// with NIVRA_WRITE_SEEDS=1 to rewrite the committed seeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sf2_info.hpp"
#include "soundtest/sine_font.hpp"

namespace {

// Runs the INFO reader on bytes in memory. The reader sees the file only through this read
// callback and the total size.
std::expected<audio::sf2::Info, std::string> read(const std::vector<std::uint8_t>& bytes) {
    const audio::sf2::ReadAt at = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Refuses a read that starts past the end or would run past it. Comparing against the
        // bytes left, rather than computing offset plus size, keeps the sum from overflowing. For
        // example, with 10 bytes, offset 8 and 4 wanted: 4 > 2, so the read fails.
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    };
    return audio::sf2::read_info(at, bytes.size());
}

// Offset of the first occurrence of a four-byte id.
std::size_t find(const std::vector<std::uint8_t>& b, const char* id) {
    // Tries every offset with at least four bytes after it, not only chunk starts. It returns
    // b.size() when the id never occurs.
    for (std::size_t i = 0; i + 4 <= b.size(); ++i)
        if (std::memcmp(b.data() + i, id, 4) == 0) return i;
    return b.size();
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    // Writes v low byte first, the order RIFF sizes use. For example, 37 is written as 25 00 00
    // 00.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(Sf2Info, ReadsNameAndPresetsAndRefusesDamage) {
    const auto good = soundtest::sine_font({.name = "Bank", .presets = 5});
    auto r = read(good);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "Bank");
    EXPECT_EQ(r->presets, 5u);

    auto long_name = soundtest::sine_font({.name = std::string(300, 'x')});
    // A 300-character name comes back as its first 256 characters.
    EXPECT_EQ(read(long_name)->name, std::string(256, 'x'));

    // Each edit copies the good font and changes one thing in the copy. That way each case is
    // refused for a single reason.
    const auto edit = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "not a SoundFont 2 file"},
        {"a WAV file", edit([](auto& b) { std::memcpy(b.data() + 8, "WAVE", 4); }), "not a SoundFont 2 file"},
        {"version 3", edit([&](auto& b) { b[find(b, "ifil") + 8] = 3; }), "not a SoundFont 2 file"},
        {"no version", edit([&](auto& b) { std::memcpy(b.data() + find(b, "ifil"), "xxxx", 4); }),
         "not a SoundFont 2 file"},
        {"INFO longer than the file",
         edit([&](auto& b) { put32(b, find(b, "INFO") - 4, 0x7ffffff0); }),
         "chunk LIST runs past the end of its container"},
        {"sub-chunk longer than its list",
         edit([&](auto& b) { put32(b, find(b, "INAM") + 4, 0x10000); }),
         "chunk INAM runs past the end of its container"},
        {"garbage id, shown escaped",
         edit([&](auto& b) {
             // The id holds a control byte, a byte above 0x7f and a backslash. The expected
             // message shows each of these as a \x escape.
             const std::size_t at = find(b, "INAM");
             const std::uint8_t id[] = {0x01, 'A', 0xff, '\\'};
             std::memcpy(b.data() + at, id, 4);
             // A size of 0x10000 makes the renamed chunk run past its list, so the error names it
             // by its id.
             put32(b, at + 4, 0x10000);
         }),
         "chunk \\x01A\\xff\\x5c runs past the end of its container"},
        {"preset headers not whole records",
         edit([&](auto& b) { put32(b, find(b, "phdr") + 4, 37); }), "malformed preset headers"},
        {"no preset headers", edit([&](auto& b) { std::memcpy(b.data() + find(b, "phdr"), "phdX", 4); }),
         "the file has no preset headers"},
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 200),
         "chunk LIST runs past the end of its container"},
    };
    // Every damaged file must be refused, and with exactly the expected text.
    for (const auto& c : cases) {
        auto e = read(c.bytes);
        ASSERT_FALSE(e) << c.what;
        EXPECT_EQ(e.error(), c.error) << c.what;
    }
}

TEST(FuzzSeeds, MatchTheGeneratedSoundFonts) {
    // The committed seeds sit in the folder the sf2 INFO fuzzer starts from, under
    // NIVRA_SOURCE_DIR.
    const std::filesystem::path dir = std::filesystem::path(NIVRA_SOURCE_DIR) / "fuzz/seeds/fuzz_sf2_info";
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } seeds[] = {
        {"sine.sf2", soundtest::sine_font({.periods = 2})},
        {"three-presets.sf2", soundtest::sine_font({.name = " Padded ", .presets = 3, .periods = 2})},
    };
    // Only whether the variable is set matters, not its value.
    const bool write = std::getenv("NIVRA_WRITE_SEEDS") != nullptr;
    for (const auto& s : seeds) {
        // When writing, each seed is rewritten before it is read back, so the comparison below
        // runs against the fresh bytes.
        if (write) soundtest::write_file(dir / s.name, s.bytes);
        std::ifstream in(dir / s.name, std::ios::binary);
        // A seed file that cannot be opened reads as empty and fails the comparison.
        const std::vector<std::uint8_t> committed{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(committed, s.bytes) << s.name << " is stale: rerun with NIVRA_WRITE_SEEDS=1";
        // Each seed must also be accepted by the reader, so the fuzzer starts from valid inputs.
        EXPECT_TRUE(read(s.bytes)) << s.name;
    }
}

}  // namespace
