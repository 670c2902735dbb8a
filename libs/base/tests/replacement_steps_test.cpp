// The compositions a helper runs on a Replacement, as production runs them:
// the start, which undoes what it made unless the program takes it; the
// conclusion, which heeds a cancel up to its rename; and the deletions, which
// let go of the file before they unlink it and wait a while for what a share
// hides of a file unlinked while open.
#include "base/replacement.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded.hpp"
#include "filetest/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::bounded::Channel;
using base::bounded::Helper;
using base::file::Replacement;
using std::chrono::milliseconds;

// How long a test waits for what must come: only a failing test waits that long.
constexpr milliseconds kHang{5000};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A pipe: a helper given `write_end` tells the test something, or waits at
// `read_end` until the test writes.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read_end = fds[0], write_end = fds[1];
    }
    ~Pipe() {
        for (const int fd : {read_end, write_end})
            if (fd >= 0) ::close(fd);
    }
    // What comes within kHang, one byte; none when nothing does.
    std::optional<char> read_within() const {
        pollfd p{read_end, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, static_cast<int>(kHang.count())) != 1 || ::read(read_end, &c, 1) != 1) return std::nullopt;
        return c;
    }
};

// A storage that holds a flush until the test lets it go: the `at`-th flush
// (1: the video's, before its rename; 2: its folder's, after it) says so on
// `flushing` and waits for a byte on `go`. Set before the helper is made,
// whose copy of this process counts its own flushes.
struct HeldFlush {
    int at = 0, count = 0, flushing = -1, go = -1;
} held_flush;

int flush_held(int fd) {
    if (++held_flush.count == held_flush.at) {
        char c = 'f';
        if (::write(held_flush.flushing, &c, 1) != 1 || ::read(held_flush.go, &c, 1) != 1) return -1;
    }
    return ::fsync(fd);
}

class Steps : public ::testing::Test {
protected:
    filetest::TempDir tmp{"nivra-steps"};
    const fs::path& dir = tmp.path();
};

// A cancel is heeded up to the rename, the last step that can be undone,
// however long a flush or a look before it held the helper: the earlier file
// is kept and the video deleted. One that comes after the rename is too late.
TEST_F(Steps, ACancelIsHeededRightUpToTheRename) {
    const struct {
        const char* name;
        int cancel_at_flush;
        bool placed;
    } cases[] = {
        {"a cancel while the video is flushed", 1, false},
        {"a cancel while the folder is flushed after the rename", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = tmp.file("video.mp4", "the earlier video");
        base::file::Looks looks;
        looks.fsync = flush_held;
        auto r = Replacement::reserve(target, looks);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::ofstream(r->file()) << "the new video";
        Pipe flushing, go;
        held_flush = {c.cancel_at_flush, 0, flushing.write_end, go.read_end};
        const Replacement::Held held = r->held();
        std::vector<int> keep = r->descriptors();
        keep.insert(keep.end(), {flushing.write_end, go.read_end});
        auto helper = Helper::start(
            [&](const Channel& channel) {
                const auto done = Replacement::conclude_step(
                    held, [](int, void*) noexcept { return true; }, nullptr, &channel);
                channel.reply(&done, sizeof done);
            },
            keep);
        ASSERT_TRUE(helper.has_value()) << helper.error();
        ASSERT_EQ(flushing.read_within(), 'f') << "the helper never flushed";
        helper->cancel();
        ASSERT_EQ(::write(go.write_end, "g", 1), 1);
        ASSERT_EQ(helper->wait(kHang), Helper::State::Replied);
        Replacement::Concluded done;
        const auto reply = helper->reply();
        ASSERT_EQ(reply.data.size(), sizeof done);
        std::memcpy(&done, reply.data.data(), sizeof done);
        EXPECT_TRUE(done.placing);
        if (c.placed) {
            EXPECT_EQ(done.placed.kind, Replacement::Placed::Kind::Placed);
            EXPECT_EQ(slurp(target), "the new video");
        } else {
            EXPECT_EQ(done.placed.kind, Replacement::Placed::Kind::Cancelled);
            EXPECT_TRUE(done.deleted);
            EXPECT_EQ(slurp(target), "the earlier video");
        }
        EXPECT_EQ(done.removed.error, 0);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"video.mp4"});
        r->release();
        fs::remove(target);
    }
}

// Whoever deletes the file lets go of it first: its holder is told to, and
// has ended, its file closed, before the file is unlinked (on a FUSE share or
// NFS a file unlinked while open is hidden, and its folder stays). The holder
// here is a stand-in that notes how many names its file still has when it is
// told to let go.
TEST_F(Steps, ADeletionLetsGoOfTheFileBeforeItUnlinksIt) {
    const fs::path noted = dir / "names when let go", holder = dir / "holder";
    std::ofstream(holder) << "#!/bin/sh\n/usr/bin/head -c 1 > /dev/null\n"
                          << "/usr/bin/stat -L -c %h /proc/$$/fd/3 > '" << noted.native() << "'\nexec 3>&-\n";
    fs::permissions(holder, fs::perms::owner_all);
    const fs::path target = dir / "out" / "video.mp4";
    fs::create_directory(target.parent_path());
    auto r = Replacement::reserve(target, {}, holder);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->held_apart());
    // Waited for as long as the stand-in takes (a shell and two programs).
    r->begin_remove();
    const auto removal = r->removed(kHang);
    ASSERT_TRUE(removal.has_value());
    EXPECT_FALSE(*removal) << removal->text();
    EXPECT_EQ(slurp(noted), "1\n") << "the file was unlinked before its holder let go of it";
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{});
}

// Once the file is let go of and unlinked, a folder that still holds what a
// share shows for a file it has not yet heard the last close of
// (".fuse_hiddenN", ".nfsN") is removed once that goes, within a while; what
// stays is said by what stays, and a file that is gone is never said to stay.
TEST_F(Steps, AFolderThatHoldsOnlyWhatAShareHidesIsRemovedOnceThatGoes) {
    const struct {
        const char* name;
        const char* entry;  // made in the folder before the deletion
        bool goes;          // the share takes it once the deletion has looked at the folder
        const char* stays;  // after the folder's path; empty: nothing stays
    } cases[] = {
        {"a hidden file that goes", ".fuse_hidden0000000100000001", true, ""},
        {"an NFS one that goes", ".nfs000000000123abcd00000001", true, ""},
        {"a hidden file that stays", ".fuse_hidden0000000100000001", false,
         " stays, holding .fuse_hidden0000000100000001: Directory not empty"},
        {"a file of someone's", "notes", false, " stays, holding notes: Directory not empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Replacement::reserve(dir / "video.mp4");
        ASSERT_TRUE(r.has_value()) << r.error();
        const fs::path folder = r->folder(), entry = folder / c.entry;
        std::ofstream(entry) << "x";
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
        r->begin_remove();
        if (c.goes) {
            // The deletion lists the folder once its removal has failed.
            pollfd p{watch, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, static_cast<int>(kHang.count())), 1) << "the deletion never looked again";
            fs::remove(entry);
        }
        ::close(watch);
        const auto removal = r->removed(Replacement::kHiddenWait + kHang);
        ASSERT_TRUE(removal.has_value());
        if (*c.stays == '\0') {
            EXPECT_FALSE(*removal) << removal->text();
            EXPECT_EQ(entries(dir), std::vector<std::string>{});
        } else {
            EXPECT_EQ(removal->text(), "the folder " + folder.native() + c.stays);
            EXPECT_EQ(entries(folder), std::vector<std::string>{c.entry});
        }
        fs::remove_all(folder);
    }
}

// A deletion whose helper cannot start (here: no descriptor left for its
// channel) deletes nothing, and says that the file stays and who deletes it:
// the next start beside the target, whose clean-up takes it once nothing
// holds its lock.
TEST_F(Steps, ADeletionWhoseHelperCannotStartSaysTheFileStays) {
    const fs::path target = dir / "video.mp4";
    auto r = Replacement::reserve(target);
    ASSERT_TRUE(r.has_value()) << r.error();
    const fs::path file = r->file();
    std::optional<Replacement::Removal> removal;
    {
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        // Every descriptor below a lowered limit taken, then given back
        // whatever the assertions say.
        struct Limited {
            rlimit before;
            std::vector<int> taken;
            ~Limited() {
                for (const int fd : taken) ::close(fd);
                ::setrlimit(RLIMIT_NOFILE, &before);
            }
        } limited{before, {}};
        rlimit low = before;
        low.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        limited.taken.reserve(256);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) limited.taken.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        r->begin_remove();
        removal = r->removed(kHang);
    }
    ASSERT_TRUE(removal.has_value());
    EXPECT_TRUE(*removal);
    EXPECT_EQ(removal->text(), file.native() + " stays: cannot start a helper process: Too many open files; the next "
                                              "export to " + target.native() + " deletes it");
    EXPECT_TRUE(fs::exists(file));
    auto next = Replacement::reserve(target);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_EQ(entries(dir), std::vector<std::string>{next->folder().filename().string()});
}

// A folder someone moved while its deletion ran stays where it went, and is
// said there: found through the descriptor held, by the Replacement or by a
// caller that has only the deletion's answer; by its first name when none is.
TEST_F(Steps, AMovedFolderIsSaidWhereItIsNow) {
    auto r = Replacement::reserve(dir / "video.mp4");
    ASSERT_TRUE(r.has_value()) << r.error();
    const fs::path folder = r->folder(), file = r->file(), aside = dir / "moved aside";
    const base::file::Fd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    fs::rename(folder, aside);
    r->begin_remove();
    const auto removal = r->removed(kHang);
    ASSERT_TRUE(removal.has_value());
    const std::string moved = "the folder " + folder.native() + " was moved by someone else and stays, emptied, as ";
    EXPECT_EQ(removal->text(), moved + aside.native());
    EXPECT_EQ(entries(aside), std::vector<std::string>{});
    Replacement::Removed answer;
    answer.moved = true;
    EXPECT_EQ(Replacement::removal_of(answer, folder, file, held.get()).text(), moved + aside.native());
    EXPECT_EQ(Replacement::removal_of(answer, folder, file, -1).text(), moved + folder.native());
}

// A start whose answer the program does not take (it cancelled, dropped the
// answer unread, or read it and dropped it) undoes what it made; one taken
// is the program's.
TEST_F(Steps, AStartIsUndoneUnlessTheProgramTakesItsAnswer) {
    enum class Program { Takes, ReadsAndDrops, DropsUnread, Cancels };
    const struct {
        const char* name;
        Program program;
    } cases[] = {
        {"taken", Program::Takes},
        {"read and dropped", Program::ReadsAndDrops},
        {"dropped unread", Program::DropsUnread},
        {"cancelled", Program::Cancels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / "video.mp4";
        auto plan = Replacement::plan(target);
        ASSERT_TRUE(plan.has_value());
        Pipe gate, done;
        auto started = Helper::start(
            [&](const Channel& channel) {
                Replacement::Reserved made;
                int fds[3];
                Replacement::target_step(*plan, made, fds);
                Replacement::start_step(*plan, made, fds);
                char opened = 0;
                if (::read(gate.read_end, &opened, 1) != 1) return;
                const bool taken = Replacement::hand_over(channel, &made, sizeof made, made, fds);
                [[maybe_unused]] const auto n = ::write(done.write_end, taken ? "t" : "u", 1);
            },
            {gate.read_end, done.write_end});
        ASSERT_TRUE(started.has_value()) << started.error();
        std::optional<Helper> helper(std::move(*started));
        if (c.program == Program::Cancels) helper->cancel();
        if (c.program == Program::DropsUnread) helper.reset();
        ASSERT_EQ(::write(gate.write_end, "g", 1), 1);
        std::optional<Replacement> taken;
        if (helper) {
            const auto state = helper->wait(kHang);
            if (c.program == Program::Cancels) {
                EXPECT_EQ(state, Helper::State::Ended);
            } else {
                ASSERT_EQ(state, Helper::State::Replied);
                auto reply = helper->reply();
                Replacement::Reserved made;
                ASSERT_EQ(reply.data.size(), sizeof made);
                std::memcpy(&made, reply.data.data(), sizeof made);
                if (c.program == Program::Takes) {
                    auto adopted = Replacement::adopt(made, std::move(reply.fds));
                    ASSERT_TRUE(adopted.has_value()) << adopted.error();
                    taken.emplace(std::move(*adopted));
                    helper->acknowledge();
                }
            }
            helper.reset();
        }
        EXPECT_EQ(done.read_within(), c.program == Program::Takes ? 't' : 'u');
        if (taken) {
            EXPECT_EQ(entries(dir).size(), 1u);
            EXPECT_TRUE(fs::exists(taken->file()));
            taken->begin_remove();
            const auto removal = taken->removed(kHang);
            ASSERT_TRUE(removal.has_value());
            EXPECT_FALSE(*removal) << removal->text();
        }
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
}

}  // namespace
