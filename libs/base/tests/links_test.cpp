// What another user, or another process of this user's, may put at the names
// a replacement uses in a folder anyone may write to: a link at the target,
// or at a folder on the way to it, before the start or while the file is
// written, a folder at the private folder's name between its mkdir and its
// open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
constexpr uid_t kUser = 4343;  // the user, where root and the user must differ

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

// Everything under `root`, an entry a line: its path, owner and mode, and a
// file's contents or a link's target.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::string line = e.path().lexically_relative(root).string() + " " + std::to_string(st.st_uid) + " " +
                           std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
        if (S_ISREG(st.st_mode)) line += " " + slurp(e.path());
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What `work` says, run as the user kUser (its effective ids, no other
// group) in a child process: the start then sees root's links as another
// user's would.
std::string as_user(const std::function<std::string()>& work) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string said = ::setgroups(0, nullptr) == 0 && ::setegid(kUser) == 0 && ::seteuid(kUser) == 0
                                     ? work()
                                     : std::string("cannot become the user");
        const bool sent = ::write(pipe[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed: " + said;
    return said;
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

// Every link on the way to the target is followed only as the rule has it,
// not only one at the name: another user's link at a folder on the way, in a
// folder anyone may write to (sticky or not: the kernel is never asked to
// follow one, so fs.protected_symlinks changes nothing here), at the end of a
// chain, or reached by a link's ".." is refused by name, and nothing of the
// user's changes nor is anything made anywhere; without the walk the start
// would have made its folder in the user's folder it leads to and replaced
// the user's file there. The user's own links, root's, one an administrator
// made in a folder only the user may write to, and a folder owner's in their
// own folder that only they may write to are followed. As a user, not root,
// so that root's links are not the user's.
TEST_F(Shared, ALinkOnTheWayIsFollowedOnlyAsTheRuleHasIt) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const fs::path sticky = dir / "sticky", home = dir / "home", victim = home / "victim", theirs = dir / "theirs",
                   team = dir / "team";
    for (const fs::path& folder : {sticky, home, victim, theirs, team}) fs::create_directory(folder);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    for (const fs::path& folder : {home, victim}) ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    // Another user's folder that anyone may write to, where only the link's
    // own owner tells whose it is.
    for (const fs::path& folder : {theirs, team}) ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    const fs::path video = victim / "x.mp4";
    const auto put_video = [&] {
        std::ofstream(video, std::ios::trunc) << "the user's video";
        ASSERT_EQ(::chown(video.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(video.c_str(), 0644), 0);
    };
    put_video();
    struct Link {
        fs::path at;
        const char* to;
        uid_t owner;
    };
    const struct Case {
        const char* name;
        std::vector<Link> links;
        fs::path out;
        const char* refused;  // the link named, in `dir`; none when followed
    } cases[] = {
        {"another user's link at a folder in a folder anyone may write to",
         {{shared / "sub", victim.c_str(), kOther}}, shared / "sub" / "x.mp4", "shared/sub"},
        {"another user's link at a folder in a sticky folder anyone may write to",
         {{sticky / "sub", victim.c_str(), kOther}}, sticky / "sub" / "x.mp4", "sticky/sub"},
        {"a chain whose second link is another user's",
         {{shared / "mine", "sub", kUser}, {shared / "sub", victim.c_str(), kOther}}, shared / "mine" / "x.mp4",
         "shared/sub"},
        {"the user's link whose target climbs with .. to another user's",
         {{home / "up", "../shared/sub", kUser}, {shared / "sub", victim.c_str(), kOther}}, home / "up" / "x.mp4",
         "home/../shared/sub"},
        {".. after another user's link", {{shared / "sub", victim.c_str(), kOther}},
         shared / "sub" / ".." / "x.mp4", "shared/sub"},
        {"the user's link at a folder in a folder anyone may write to", {{shared / "mine", victim.c_str(), kUser}},
         shared / "mine" / "x.mp4", nullptr},
        {"root's link at a folder in another user's folder anyone may write to",
         {{team / "roots", victim.c_str(), 0}}, team / "roots" / "x.mp4", nullptr},
        {"a link an administrator made in the user's folder that only the user may write to",
         {{home / "made", "victim", kOther}}, home / "made" / "x.mp4", nullptr},
        {"a folder owner's link in their own folder that only they may write to",
         {{theirs / "link", victim.c_str(), kOther}}, theirs / "link" / "x.mp4", nullptr},
        {"the user's link whose target climbs with ..", {{home / "up", "../home/victim", kUser}},
         home / "up" / "x.mp4", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Link& l : c.links) link_of(l.owner, l.to, l.at);
        const std::vector<std::string> before = tree(dir);
        const fs::path out = c.out;
        const std::string said = as_user([&] {
            auto r = Replacement::reserve(out);
            if (!r) return r.error();
            std::ofstream(r->file()) << "the new video";
            auto placed = r->put_in_place();
            return placed ? std::string("placed") : placed.error().message;
        });
        if (c.refused) {
            EXPECT_EQ(said, (dir / c.refused).string() + " is a symbolic link of another user's (user 65534): it is "
                                                          "not followed");
            EXPECT_EQ(tree(dir), before);
        } else {
            EXPECT_EQ(said, "placed");
            EXPECT_EQ(slurp(video), "the new video");
            EXPECT_EQ(entries(victim), std::vector<std::string>{"x.mp4"});
            put_video();
            EXPECT_EQ(tree(dir), before);
        }
        for (const Link& l : c.links) fs::remove(l.at);
    }
}

// A link put at the target while the file is written is replaced by it, and
// gives it a mode and group only when it is the user's own link to a file of
// the user's (the start would have followed it): another user's link to a
// file of theirs, or their file itself at the name, gives the user's file
// nothing of theirs, and their file stays as it was; nor does another user's
// link lead it to a file of the user's own, at the name or at a folder on
// the way, and take that file's mode and group.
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
        {"another user's link to a file of the user's", [&](const fs::path& out) { link_of(kOther, mine, out); },
         0644, ::getegid()},
        {"the user's own link through another user's link at a folder on the way",
         [&](const fs::path& out) {
             link_of(kOther, dir, shared / "sub");
             link_of(0, "sub/mine.mp4", out);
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
        ASSERT_EQ(::stat(mine.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(slurp(mine), "the user's file");
        fs::remove(out);
        fs::remove(shared / "sub");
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
