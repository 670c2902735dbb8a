// The fuzzer's seed corpus is generated here, so that it stays a set of valid
// files of the kinds the reader meets. Run with NIVRA_WRITE_SEEDS=1 to rewrite
// fuzz/seeds/fuzz_midi_file/ after changing a seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "bytes.hpp"
#include "midi_input/file.hpp"
#include "midi_input/smf.hpp"

using namespace test_bytes;

namespace {

// Maps each seed's file name in the corpus directory to the bytes it must hold.
std::map<std::string, std::vector<std::uint8_t>> seeds() {
    using midi_input::Event;
    using midi_input::EventKind;
    // A short live take, written through write_smf, so that the writer's own output is also a
    // seed.
    const std::vector<Event> take = {
        {0.0, midi_input::Source::Live(0), 0, EventKind::Pedal, 100, 0, 0},
        {0.1, midi_input::Source::Live(0), 0, EventKind::NoteOn, 60, 90, 0},
        {0.1, midi_input::Source::Live(0), 0, EventKind::NoteOn, 64, 80, 0},
        {0.6, midi_input::Source::Live(0), 0, EventKind::NoteOff, 60, 0, 0},
        {0.9, midi_input::Source::Live(0), 0, EventKind::Pedal, 0, 0, 0},
    };
    // Together the seeds cover formats 0 and 1, an empty track, tempo and signature changes,
    // timecode division, sysex, text meta, an unknown chunk and bytes after an end of track.
    return {
        {"single_track.mid", smf(0, 480, {"00 90 3C 40 83 60 3C 00 00 B0 40 7F 83 60 B0 40 00 00 FF 2F 00"})},
        {"parallel_tempo_signatures.mid",
         smf(1, 96,
             {"00 FF 51 03 07 A1 20 00 FF 58 04 06 03 18 08 60 FF 51 03 0F 42 40 00 FF 2F 00",
              "00 91 40 50 30 81 40 00 00 91 43 60 60 43 00 00 FF 2F 00", "",
              "00 C2 05 00 E2 00 40 00 92 30 40 81 00 82 30 10 00 FF 2F 00"})},
        {"timecode.mid", smf(0, 0xE728, {"00 90 3C 40 87 68 80 3C 00 00 FF 2F 00"})},
        {"sysex_meta_unknown_chunk.mid",
         smf(1, 480, {"00 F0 03 7E 09 01 00 FF 03 04 50 69 61 6E 00 F7 02 01 02 00 90 3C 40 60 3C 00"}) +
             chunk("XFIH", "00 01 02") + chunk("MTrk", "00 FF 2F 00 12 34")},
        {"recording.mid", midi_input::smf::write_smf(take)},
    };
}

}  // namespace

TEST(FuzzSeeds, AreValidFilesAndMatchTheCommittedCorpus) {
    const std::filesystem::path dir = std::filesystem::path(NIVRA_SOURCE_DIR) / "fuzz/seeds/fuzz_midi_file";
    // Writing is on whenever the variable is set at all, whatever its value.
    const bool write = std::getenv("NIVRA_WRITE_SEEDS") != nullptr;
    for (const auto& [name, bytes] : seeds()) {
        const auto parsed = midi_input::file::parse(bytes);
        EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : parsed.error().message());
        EXPECT_FALSE(parsed->events.empty()) << name;
        // Writing happens before the comparison below, so a run with writing on compares against
        // the file just written.
        if (write) {
            std::filesystem::create_directories(dir);
            std::ofstream(dir / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::ifstream in(dir / name, std::ios::binary);
        // A file that is absent opens as an empty stream and reads as no bytes, which fails the
        // comparison with the stale message.
        const std::vector<std::uint8_t> committed{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(committed, bytes) << name << " is stale: rerun with NIVRA_WRITE_SEEDS=1";
    }
}
