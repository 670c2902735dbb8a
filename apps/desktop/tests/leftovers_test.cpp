#include "desktop/leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/lock.hpp"
#include "base/replacement.hpp"
#include "desktop/export_job.hpp"
#include "desktop/log.hpp"
#include "desktop/sound.hpp"
#include "filetest/other_process.hpp"
#include "filetest/temp_dir.hpp"
#include "process/child.hpp"

namespace fs = std::filesystem;

namespace {

// An id beyond the largest Linux ever hands out: no process has it here, as a
// run in another PID namespace has none here.
const std::string kElsewhere = "999999999";

std::string wav(const std::string& pid, int counter) {
    return "nivra-export-" + pid + "-" + std::to_string(counter) + ".wav";
}

}  // namespace

TEST(Leftovers, KnowsTheNameOfAScratchWav) {
    struct Case {
        const char* name;
        bool wav;
    } cases[] = {
        {"nivra-export-4242-0.wav", true},
        {"nivra-export-4242-17.wav", true},
        {"nivra-export-4242.wav", false},
        {"nivra-export--0.wav", false},
        {"nivra-export-0-0.wav", false},
        {"nivra-export-42a-0.wav", false},
        {"nivra-export-4242-0.wav.tmp", false},
        {"other-export-4242-0.wav", false},
        {"nivra-export-99999999999999999999-0.wav", false},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::sound::is_wav_name(c.name), c.wav) << c.name;
}

// A start deletes the WAVs no run holds: those of runs killed outright, and
// only those, whatever process id their names carry.
TEST(Leftovers, OnlyTheWavsNoRunHoldsAreDeleted) {
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path dir = tmp.path();
    auto make = [&](const std::string& name) {
        std::ofstream(dir / name) << "RIFF";
        return dir / name;
    };
    // A run elsewhere renders into its WAV (a process of its own that holds it).
    filetest::HoldingProcess elsewhere([&] {
        auto fd = base::file::create_locked(dir / wav(kElsewhere, 0), 0600);
        if (!fd) ::_exit(1);
        fd->release();
    });
    ASSERT_TRUE(elsewhere.holding());
    // A run killed while it rendered.
    ASSERT_TRUE(filetest::in_a_killed_process([&] {
        const auto reserved = desktop::sound::reserve_wav_in(dir, std::make_shared<desktop::leftovers::Scratch>());
        ::_exit(reserved ? 0 : 1);  // before its destructor
    }));
    fs::path killed;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != wav(kElsewhere, 0)) killed = e.path();
    ASSERT_FALSE(killed.empty());
    // This run's own, held.
    auto ours = desktop::sound::reserve_wav_in(dir, std::make_shared<desktop::leftovers::Scratch>());
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_FALSE(filetest::lockable(ours->path()));
    const fs::path unlocked = make(wav(kElsewhere, 3));
    // Another namespace's run killed with this process's id: its id is no sign of life.
    const fs::path same_id = make(wav(std::to_string(::getpid()), 77));
    const fs::path other_name = make("notes-" + kElsewhere + ".wav");
    fs::create_directory(dir / wav(kElsewhere, 1));
    fs::create_symlink(other_name, dir / wav(kElsewhere, 2));

    auto removed = desktop::leftovers::remove_stale_wavs(dir);
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected{killed, unlocked, same_id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& kept : {dir / wav(kElsewhere, 0), ours->path(), other_name, dir / wav(kElsewhere, 1),
                             dir / wav(kElsewhere, 2)})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
}

TEST(Leftovers, AnotherUsersWavStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path theirs = tmp.path() / wav(kElsewhere, 0);
    std::ofstream(theirs) << "RIFF";
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(desktop::leftovers::remove_stale_wavs(tmp.path()).empty());
    EXPECT_TRUE(fs::exists(theirs));
}

// An end at once deletes what this run listed (its WAV, its video and the
// video's folder) and nothing by a process id: a WAV named with this
// process's id may be a run's in another PID namespace.
TEST(LeftoversDeathTest, AnEndAtOnceDeletesOnlyWhatThisRunListed) {
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path dir = tmp.path();
    std::ofstream(dir / "out.mp4") << "the earlier video";
    EXPECT_EXIT(
        {
            ::setenv("TMPDIR", dir.c_str(), 1);  // the WAVs' folder
            const auto scratch = std::make_shared<desktop::leftovers::Scratch>();
            auto sound = desktop::sound::reserve_wav(scratch);
            auto file = base::file::Replacement::reserve(dir / "out.mp4");
            if (!file) ::_exit(3);
            desktop::export_::PartialVideo video(std::move(*file), dir / "out.mp4", scratch);
            // Dropped from the list once deleted: a file of that name made since is not this run's.
            auto gone = desktop::sound::reserve_wav(scratch);
            if (!sound || !gone || gone->remove()) ::_exit(3);
            std::ofstream(gone->path()) << "made since";
            std::ofstream(dir / wav(std::to_string(::getpid()), 99)) << "another run's";
            std::ofstream(dir / "names") << gone->path().filename().string() << "\n" << wav(std::to_string(::getpid()), 99);
            desktop::leftovers::end_now(7, *scratch);
        },
        ::testing::ExitedWithCode(7), "");
    std::ifstream names(dir / "names");
    std::vector<std::string> left = {"names", "out.mp4"};
    for (std::string n; std::getline(names, n);) left.push_back(n);
    std::sort(left.begin(), left.end());
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, left);
}

// Another user who may write to the output's folder renames the private
// folder and puts a link to a folder of theirs at its name: an end at once
// deletes the video through the folder it holds, and nothing where the link
// leads; the emptied folder stays where it was moved.
TEST(LeftoversDeathTest, AnEndAtOnceAfterALinkSwapDeletesNothingWhereTheLinkLeads) {
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path dir = tmp.path();
    fs::create_directory(dir / "theirs");
    std::ofstream(dir / "theirs" / "partial.mp4") << "someone's";
    EXPECT_EXIT(
        {
            const auto scratch = std::make_shared<desktop::leftovers::Scratch>();
            auto file = base::file::Replacement::reserve(dir / "out.mp4");
            if (!file) ::_exit(3);
            desktop::export_::PartialVideo video(std::move(*file), dir / "out.mp4", scratch);
            std::ofstream(video.path()) << "the new video";
            std::error_code ec;
            fs::rename(video.path().parent_path(), dir / "moved aside", ec);
            fs::create_directory_symlink(dir / "theirs", video.path().parent_path(), ec);
            if (ec) ::_exit(4);
            desktop::leftovers::end_now(7, *scratch);
        },
        ::testing::ExitedWithCode(7), "");
    std::ifstream theirs(dir / "theirs" / "partial.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "someone's");
    ASSERT_TRUE(fs::is_directory(dir / "moved aside"));
    EXPECT_TRUE(fs::is_empty(dir / "moved aside"));
}

// An end at once kills the children the run started (with what they started
// in their groups), and no process it did not start: one the shell forked
// before it exec'd the program (the reader of `2> >(tee log)`) is a child
// of it too, and reads on to the end of what the program wrote.
TEST(LeftoversDeathTest, AnEndAtOnceKillsTheRunsChildrenAndNoOther) {
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path dir = tmp.path();
    EXPECT_EXIT(
        {
            const pid_t reader = ::fork();
            if (reader == 0) {
                ::close_range(3, ~0U, 0);  // not the death test's pipe, which would keep its verdict waiting
                ::execlp("sleep", "sleep", "60", nullptr);
                ::_exit(127);
            }
            const auto scratch = std::make_shared<desktop::leftovers::Scratch>();
            auto encoder = process::Child::spawn({"sh", "-c", "sleep 60 & echo $! > \"$0\"; wait",
                                                  (dir / "grandchild").native()},
                                                 {}, {}, scratch->children());
            if (reader < 0 || !encoder) ::_exit(3);
            std::ofstream(dir / "pids") << reader << " " << encoder->pid();
            for (int i = 0; i < 3000 && !fs::exists(dir / "grandchild"); ++i) ::usleep(10'000);
            desktop::leftovers::end_now(7, *scratch);
        },
        ::testing::ExitedWithCode(7), "");
    pid_t reader = 0, encoder = 0, grandchild = 0;
    ASSERT_TRUE(std::ifstream(dir / "pids") >> reader >> encoder);
    ASSERT_TRUE(std::ifstream(dir / "grandchild") >> grandchild);
    // Alive, and no zombie: a process that was killed is reaped by whoever adopted it.
    const auto running = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        return !text.empty() && text[text.rfind(')') + 2] != 'Z';
    };
    EXPECT_TRUE(running(reader)) << "the shell's child was killed";
    EXPECT_FALSE(running(encoder)) << "the run's child runs on";
    for (int i = 0; i < 1000 && running(grandchild); ++i) ::usleep(10'000);
    EXPECT_FALSE(running(grandchild)) << "what the run's child started runs on";
    ::kill(reader, SIGKILL);
}

// Once the export's video is in place, an end at once says so, and a
// command-line export's status stands; while a helper still puts it in place,
// it says that, and the end's own status stands.
TEST(LeftoversDeathTest, AnEndAtOnceSaysWhatTheExportSettled) {
    const struct Case {
        const char* name;
        std::optional<int> status;
        int exit;
    } cases[] = {{"in place, from the command line", 0, 0}, {"with a helper, or in the window", std::nullopt, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                desktop::log::install();  // the program's log, on standard error
                desktop::leftovers::Scratch scratch;
                scratch.settle(std::string("export: settled as ") + c.name, c.status);
                desktop::leftovers::end_now(143, scratch);
            },
            ::testing::ExitedWithCode(c.exit), std::string("export: settled as ") + c.name);
    }
}

// What an end at once cannot delete of the video, it names: here a file the
// encoder left beside the video in its folder (as a first pass of two does).
TEST(LeftoversDeathTest, AnEndAtOnceNamesWhatStaysOfTheVideo) {
    filetest::TempDir tmp{"nivra-leftovers"};
    const fs::path dir = tmp.path();
    EXPECT_EXIT(
        {
            desktop::log::install();  // the program's log, on standard error
            const auto scratch = std::make_shared<desktop::leftovers::Scratch>();
            auto file = base::file::Replacement::reserve(dir / "out.mp4");
            if (!file) ::_exit(3);
            desktop::export_::PartialVideo video(std::move(*file), dir / "out.mp4", scratch);
            std::ofstream(video.path().parent_path() / "ffmpeg2pass-0.log") << "the encoder's";
            desktop::leftovers::end_now(7, *scratch);
        },
        ::testing::ExitedWithCode(7),
        "export: the folder .*/out\\.mp4\\.[0-9]+-[0-9a-f]+\\.tmp stays, holding ffmpeg2pass-0\\.log: Directory not empty");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir)) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 2u);  // the folder and the encoder's file; the video went
    EXPECT_TRUE(left[0] == "ffmpeg2pass-0.log" || left[1] == "ffmpeg2pass-0.log");
}
