// What another user, or another process of this user's, may put at the names
// a replacement uses in a folder anyone may write to: a link at the target
// before the start or while the file is written, a folder at the private
// folder's name between its mkdir and its open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/replacement.hpp"
#include "filetest/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::file::Replacement;

constexpr uid_t kOther = 65534;  // another user (nobody)
constexpr gid_t kOtherGroup = 4242;

// What the test does right after the next mkdirat makes a folder, once.
std::function<void(int dir, const char* name)> after_mkdirat;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A link at `at` to `to`, owned by `owner`.
void link_of(uid_t owner, const fs::path& to, const fs::path& at) {
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

class Shared : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's links";
        // A folder anyone may write to, without the sticky bit (a team folder).
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all);
        std::ofstream(notes) << "the user's notes";
    }
    filetest::TempDir tmp{"nivra-base-links"};
    const fs::path dir = tmp.path(), shared = dir / "shared", notes = dir / "notes.mp4";
};

}  // namespace

// The program's own mkdirat, which the library's calls reach before the C
// library's: the system's, then what the test put in `after_mkdirat`.
extern "C" int mkdirat(int dir, const char* name, mode_t mode) noexcept {
    const int made = static_cast<int>(::syscall(SYS_mkdirat, dir, name, mode));
    if (made == 0 && after_mkdirat) std::exchange(after_mkdirat, nullptr)(dir, name);
    return made;
}

// A link at the target is followed only when it is this user's or in a
// folder of its owner's, through a chain too: another user's link, put in a
// shared folder, to a file of this user's elsewhere changes nothing where it
// leads. The start refuses it, naming it; a write of a whole file
// (write_atomic) replaces the link instead.
TEST_F(Shared, ALinkIsFollowedOnlyWhenItIsTheUsersOrItsFolderOwners) {
    const fs::path theirs_folder = dir / "theirs";
    fs::create_directory(theirs_folder);
    ASSERT_EQ(::chown(theirs_folder.c_str(), kOther, kOther), 0);
    const struct Case {
        const char* name;
        std::function<void(const fs::path& out)> make;
        const char* refused;  // the link not followed, in `dir`; none when followed
    } cases[] = {
        {"another user's link", [&](const fs::path& out) { link_of(kOther, notes, out); }, "shared/o.mp4"},
        {"the user's link to another user's link",
         [&](const fs::path& out) {
             link_of(kOther, notes, shared / "theirs.mp4");
             link_of(0, "theirs.mp4", out);
         },
         "shared/theirs.mp4"},
        {"the user's own link", [&](const fs::path& out) { link_of(0, notes, out); }, nullptr},
        {"another user's link in a folder of theirs, reached through the user's",
         [&](const fs::path& out) {
             link_of(kOther, notes, theirs_folder / "o.mp4");
             link_of(0, theirs_folder / "o.mp4", out);
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = shared / "o.mp4";
        c.make(out);
        {
            auto r = Replacement::reserve(out);
            if (c.refused) {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), (dir / c.refused).string() + " is a symbolic link of another user's (user 65534): "
                                                                  "it is not followed");
            } else {
                ASSERT_TRUE(r.has_value()) << r.error();
                EXPECT_EQ(r->target(), notes);
                std::ofstream(r->file()) << "the new video";
                ASSERT_TRUE(r->put_in_place().has_value());
            }
        }
        EXPECT_EQ(slurp(notes), c.refused ? "the user's notes" : "the new video");
        // Nothing made beside the link or beside the file it leads to.
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"notes.mp4", "shared", "theirs"}));
        std::ofstream(notes) << "the user's notes";
        if (c.refused) {
            // A whole file written there takes the place of the link not followed.
            ASSERT_TRUE(base::file::write_atomic(out, "settings").has_value());
            EXPECT_FALSE(fs::is_symlink(dir / c.refused));
            EXPECT_EQ(slurp(dir / c.refused), "settings");
            EXPECT_EQ(slurp(notes), "the user's notes");
        }
        for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
        fs::remove(theirs_folder / "o.mp4");
    }
}

// A link put at the target while the file is written is replaced by it, and
// gives it a mode and group only when it is the user's own link to a file of
// the user's (the start would have followed it): another user's link to a
// file of theirs, or their file itself at the name, gives the user's file
// nothing of theirs, and their file stays as it was.
TEST_F(Shared, OnlyTheUsersOwnFileGivesTheVideoItsModeAndGroup) {
    const mode_t before = ::umask(022);
    const fs::path theirs = dir / "theirs.mp4", mine = dir / "mine.mp4";
    std::ofstream(theirs) << "their file";
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOtherGroup), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    std::ofstream(mine) << "the user's file";
    ASSERT_EQ(::chown(mine.c_str(), 0, kOtherGroup), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0640), 0);
    const struct Case {
        const char* name;
        std::function<void(const fs::path& out)> put;
        mode_t mode;
        gid_t group;
    } cases[] = {
        {"another user's link to a file of theirs", [&](const fs::path& out) { link_of(kOther, theirs, out); }, 0644,
         ::getegid()},
        {"another user's file",
         [&](const fs::path& out) {
             fs::copy_file(theirs, out);
             ASSERT_EQ(::chown(out.c_str(), kOther, kOtherGroup), 0);
             ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
         },
         0644, ::getegid()},
        {"the user's own link to a file of theirs", [&](const fs::path& out) { link_of(0, mine, out); }, 0640,
         kOtherGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = shared / "o.mp4";
        auto r = Replacement::reserve(out);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::ofstream(r->file()) << "the new video";
        c.put(out);
        ASSERT_TRUE(r->put_in_place().has_value());
        struct stat st {};
        ASSERT_EQ(::lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(slurp(out), "the new video");
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(st.st_gid, c.group);
        ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        EXPECT_EQ(slurp(theirs), "their file");
        fs::remove(out);
    }
    ::umask(before);
}

// A folder of this user's own renamed onto the private folder's name between
// its mkdir and its open holds something: it is not the run's, and stays as
// it was (its mode, what is in it) while the run takes another name.
TEST_F(Shared, AFolderPutAtTheNameBetweenItsMkdirAndItsOpenIsNotTaken) {
    const fs::path put = dir / "put there";
    fs::create_directory(put);
    fs::permissions(put, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(put / "notes.txt") << "the user's notes";
    fs::path swapped;
    after_mkdirat = [&](int at, const char* name) {
        swapped = shared / name;
        ASSERT_EQ(::renameat(at, name, at, "made aside"), 0);
        ASSERT_EQ(::renameat(AT_FDCWD, put.c_str(), at, name), 0);
    };
    {
        auto r = Replacement::reserve(shared / "o.mp4");
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_FALSE(swapped.empty());
        EXPECT_NE(r->folder(), swapped);
        std::ofstream(r->file()) << "the new video";
        ASSERT_TRUE(r->put_in_place().has_value());
    }
    EXPECT_EQ(slurp(shared / "o.mp4"), "the new video");
    EXPECT_EQ(fs::status(swapped).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_EQ(entries(swapped), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(slurp(swapped / "notes.txt"), "the user's notes");
}
