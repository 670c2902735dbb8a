// The fast ways of reading a file and building its timeline give exactly what
// the plain definitions give: the reader's inline decoding of channel
// messages against the full decoder, the merge of the chunks against a stable
// sort of every kept event, and Timeline::from_file against pushing every
// event and closing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "random_smf.hpp"
#include "read_checks.hpp"

using midi_input::file::detail::Decode;
using namespace test_bytes;

TEST(ReadPaths, RandomValidFilesReadAsDefinedByEitherDecoder) {
    std::mt19937 rng(1201);
    for (int i = 0; i < 300; ++i) {
        const RandomSmf f = random_smf(rng);
        const std::string what = "file " + std::to_string(i);
        for (Decode decode : {Decode::Fast, Decode::Full}) {
            const auto got = midi_input::file::detail::parse(f.bytes, decode);
            ASSERT_TRUE(got) << what << ": " << got.error().message();
            expect_same_file(*got, f.want, what + (decode == Decode::Fast ? " (fast)" : " (full)"));
        }
        expect_from_file_is_push_then_close(f.want, what);
    }
}

TEST(ReadPaths, SeedsAndTheDemoReadAlikeByEitherDecoder) {
    std::vector<std::filesystem::path> files = {std::filesystem::path(NIVRA_SOURCE_DIR) / "assets/demo.mid"};
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(NIVRA_SOURCE_DIR) / "fuzz/seeds/fuzz_midi_file"))
        files.push_back(entry.path());
    ASSERT_GT(files.size(), 1u);
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const auto fast = midi_input::file::detail::parse(bytes, Decode::Fast);
        const auto full = midi_input::file::detail::parse(bytes, Decode::Full);
        ASSERT_TRUE(fast && full) << path;
        EXPECT_FALSE(fast->events.empty()) << path;
        expect_same_file(*fast, *full, path.filename());
        expect_from_file_is_push_then_close(*fast, path.filename());
    }
}
