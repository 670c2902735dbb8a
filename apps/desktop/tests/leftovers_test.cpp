#include "desktop/leftovers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "desktop/sound.hpp"
#include "filetest/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// An id beyond the largest Linux ever hands out: no process has it.
const std::string kGone = "999999999";

}  // namespace

TEST(Leftovers, ReadsTheOwnerOfAScratchWavFromItsName) {
    struct Case {
        const char* name;
        std::optional<pid_t> owner;
    } cases[] = {
        {"nivra-export-4242-0.wav", 4242},
        {"nivra-export-4242-17.wav", 4242},
        {"nivra-export-4242.wav", std::nullopt},
        {"nivra-export--0.wav", std::nullopt},
        {"nivra-export-0-0.wav", std::nullopt},
        {"nivra-export-42a-0.wav", std::nullopt},
        {"nivra-export-4242-0.wav.tmp", std::nullopt},
        {"other-export-4242-0.wav", std::nullopt},
        {"nivra-export-99999999999999999999-0.wav", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::sound::wav_owner(c.name), c.owner) << c.name;
}

TEST(Leftovers, OnlyTheRegularWavsOfThisUserWhoseProcessIsGoneAreDeleted) {
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path dir = tmp.path();
    const std::string self = std::to_string(::getpid());
    auto make = [&](const std::string& name) {
        std::ofstream(dir / name) << "RIFF";
        return dir / name;
    };
    const fs::path stale = make("nivra-export-" + kGone + "-0.wav");
    const fs::path stale_too = make("nivra-export-" + kGone + "-3.wav");
    const fs::path ours = make("nivra-export-" + self + "-0.wav");
    const fs::path other_name = make("notes-" + kGone + ".wav");
    fs::create_directory(dir / ("nivra-export-" + kGone + "-1.wav"));
    fs::create_symlink(other_name, dir / ("nivra-export-" + kGone + "-2.wav"));

    auto removed = desktop::leftovers::remove_stale_wavs(dir);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{stale, stale_too}));
    for (const auto& kept : {ours, other_name, dir / ("nivra-export-" + kGone + "-1.wav"),
                             dir / ("nivra-export-" + kGone + "-2.wav")})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;

    // At an abrupt end the program deletes its own and nothing else.
    desktop::leftovers::remove_own_wavs(dir);
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(other_name));
}

TEST(Leftovers, AnotherUsersWavStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path theirs = tmp.path() / ("nivra-export-" + kGone + "-0.wav");
    std::ofstream(theirs) << "RIFF";
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(desktop::leftovers::remove_stale_wavs(tmp.path()).empty());
    EXPECT_TRUE(fs::exists(theirs));
}
