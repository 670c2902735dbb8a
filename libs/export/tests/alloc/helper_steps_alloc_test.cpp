// Every step a helper process runs on the export's video allocates nothing
// (counting_new.hpp): the start (the walk to the output's folder through the
// user's links, with its holder and the clean-up of what a killed run left),
// the answer and its undoing, the conclusion (the file found, judged by
// mp4::inspect, flushed, given the mode of the earlier file through a link,
// looked at and renamed, a cancel looked for) and the deletions that let go
// of the file first. Each runs here, in this process, where the counting sees
// it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/bounded.hpp"
#include "base/replacement.hpp"
#include "counting_new.hpp"
#include "export/mp4.hpp"
#include "filetest/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using alloctest::allocations_of;
using base::bounded::Channel;
using base::file::Replacement;

// The boxes of a whole MP4, too small to play.
const std::string kWhole("\0\0\0\x08" "ftyp" "\0\0\0\x08" "moov" "\0\0\0\x0c" "mdatdone", 28);

// The production judgement's walk: whole when mp4::inspect says so.
bool whole(int fd, void*) noexcept { return export_::mp4::inspect(fd).what == export_::mp4::Found::Case::Whole; }

// A channel whose program end is `program`: it has stopped sending (an end
// of file for the helper's reads), and takes what the helper sends.
struct Channels {
    int program = -1, helper = -1;
    Channels() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        program = pair[0], helper = pair[1];
        ::shutdown(program, SHUT_WR);
    }
    ~Channels() {
        for (const int fd : {program, helper})
            if (fd >= 0) ::close(fd);
    }
};

TEST(HelperSteps, AllocateNothing) {
    filetest::TempDir tmp{"nivra-steps-alloc"};
    const fs::path holder = tmp.path() / "holder";
    std::ofstream(holder) << "#!/bin/sh\n/usr/bin/head -c 1 > /dev/null\nexec 3>&-\n";
    fs::permissions(holder, fs::perms::owner_all);
    // The output named through the user's links: one at a folder on the
    // way, one at the name whose target climbs with "..".
    const fs::path out = tmp.path() / "out", target = out / "video.mp4";
    fs::create_directory(out);
    std::ofstream(target) << "the earlier video";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directory_symlink("out", tmp.path() / "to out");
    fs::create_symlink("../out/video.mp4", out / "named.mp4");
    // What a run killed before its end left beside the target: taken by the start.
    fs::create_directory(out / "video.mp4.999999999-0a0a0a0a.tmp");
    std::ofstream(out / "video.mp4.999999999-0a0a0a0a.tmp" / "partial.mp4") << "x";

    auto plan = Replacement::plan(tmp.path() / "to out" / "named.mp4", {}, holder);
    ASSERT_TRUE(plan.has_value());
    Channels unwanted, placing;
    Replacement::Reserved made, undone;
    int fds[3] = {-1, -1, -1}, undone_fds[3] = {-1, -1, -1};
    Replacement::Held held;
    Replacement::Concluded concluded;
    const struct {
        const char* name;
        std::function<void()> step;
    } steps[] = {
        // Two starts: one that the program does not take, undone (the
        // answer sent, no acknowledgement, the file let go of and deleted).
        {"target_step", [&] { Replacement::target_step(*plan, undone, undone_fds); }},
        {"start_step, with a holder and a stale folder", [&] { Replacement::start_step(*plan, undone, undone_fds); }},
        {"hand_over, undone",
         [&] {
             const Channel channel(unwanted.helper);
             Replacement::hand_over(channel, &undone, sizeof undone, undone, undone_fds);
         }},
        {"target_step and start_step again",
         [&] {
             Replacement::target_step(*plan, made, fds);
             Replacement::start_step(*plan, made, fds);
         }},
        {"the channel's looks", [&] {
             const Channel channel(placing.helper);
             (void)channel.cancelled();
             (void)channel.gone();
         }},
        {"conclude_step: found, judged, flushed, renamed, let go of, its folder removed",
         [&] {
             const Channel channel(placing.helper);
             concluded = Replacement::conclude_step(held, whole, nullptr, &channel);
         }},
        {"remove_step of what is left", [&] { (void)Replacement::remove_step(held); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (fds[1] >= 0 && held.folder < 0) {
            // What the encoder writes, between the start and the conclusion,
            // and the earlier video moved aside behind a link of the user's.
            held = Replacement::held(made, fds);
            std::ofstream(out / made.folder / made.file) << kWhole;
            fs::rename(target, out / "earlier.mp4");
            fs::create_symlink("earlier.mp4", target);
        }
        EXPECT_EQ(allocations_of(s.step), 0);
    }
    ASSERT_EQ(made.failed, Replacement::Reserved::Step::Done) << made.error;
    EXPECT_TRUE(made.held_apart);
    EXPECT_EQ(undone.stale, 1u);
    EXPECT_EQ(concluded.placed.kind, Replacement::Placed::Kind::Placed);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kWhole);
    EXPECT_EQ(fs::symlink_status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "the earlier video's mode, found through the link";
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 3) << "the target, its link and the earlier video only";
    for (const int fd : {fds[0], fds[1], fds[2], undone_fds[0], undone_fds[1], undone_fds[2]})
        if (fd >= 0) ::close(fd);
}

}  // namespace
