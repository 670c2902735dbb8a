#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/replacement.hpp"
#include "base/lock.hpp"
#include "base/utf8.hpp"
#include "filetest/other_process.hpp"
#include "filetest/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::file::read_capped;
using base::file::read_prefix;
using base::file::Replacement;
using base::file::write_atomic;

// The names of the temporary siblings of `name` in `folder`, sorted.
std::vector<std::string> temporaries(const fs::path& folder, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(name + ".") && n.ends_with(".tmp")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Folder : public ::testing::Test {
protected:
    fs::path put(const char* name, const std::string& data) {
        std::ofstream(dir / name, std::ios::binary) << data;
        return dir / name;
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    filetest::TempDir tmp{"nivra-base-file"};
    const fs::path dir = tmp.path();
};

TEST_F(Folder, ReadCappedRefusesWhatIsNotASmallRegularFile) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sock = dir / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const fs::path sparse = put("sparse", "");
    ASSERT_EQ(::truncate(sparse.c_str(), (off_t(512) << 20) + 1), 0);

    struct Case {
        const char* name;
        fs::path path;
        std::size_t cap;
        int code;
        std::string message;
    } const cases[] = {
        // A FIFO without a writer would block a plain open for ever.
        {"fifo", fifo, 1024, 0, "not a regular file (a FIFO)"},
        {"character device", "/dev/null", 1024, 0, "not a regular file (a character device)"},
        {"folder", dir, 1024, 0, "is a directory"},
        {"missing", dir / "none", 1024, ENOENT, "No such file or directory"},
        {"over the KiB cap", put("big", std::string(64 * 1024 + 1, 'x')), base::file::text_cap, 0,
         "larger than the 64 KiB limit"},
        // Refused by its size alone: the sparse file has no data to read.
        {"over the MiB cap", sparse, std::size_t(512) << 20, 0, "larger than the 512 MiB limit"},
        {"over an odd cap", put("small", "12345"), 4, 0, "larger than the 4 bytes limit"},
    };
    // A socket cannot be opened at all; it fails with the system's text.
    EXPECT_EQ(read_capped(sock, 10).error().code, ENXIO);
    ::close(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = read_capped(c.path, c.cap);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(Folder, RegularFileFollowsLinksAndCountsAnythingElseAsNone) {
    const fs::path file = put("file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(file, dir / "to-file");
    fs::create_symlink(dir / "missing", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool regular;
    } cases[] = {{"file", true},       {"to-file", true}, {"folder", false},
                 {"dangling", false},  {"fifo", false},   {"missing", false}};
    for (const auto& c : cases) EXPECT_EQ(base::file::regular_file(dir / c.name), c.regular) << c.name;
    EXPECT_FALSE(base::file::regular_file(""));
}

TEST_F(Folder, ReadCappedReadsUpToAndIncludingTheCap) {
    EXPECT_EQ(read_capped(put("empty", ""), 4).value(), "");
    EXPECT_EQ(read_capped(put("exact", "1234"), 4).value(), "1234");
    const std::string big(base::file::text_cap, 'y');
    EXPECT_EQ(read_capped(put("full", big), base::file::text_cap).value(), big);
}

TEST_F(Folder, ReadTextAlsoWantsValidUtf8) {
    EXPECT_EQ(base::file::read_text(put("ok", "name = \"\xC3\xA9\"\n"), 64).value(), "name = \"\xC3\xA9\"\n");
    EXPECT_EQ(base::file::read_text(put("latin1", "name = \"\xE9\"\n"), 64).error().message,
              "stream did not contain valid UTF-8");
    EXPECT_EQ(base::file::read_text(put("long", "12345"), 4).error().message, "larger than the 4 bytes limit");
}

TEST_F(Folder, ReadPrefixWantsExactlyTheBytesAsked) {
    const fs::path p = put("head", "MThd\0\0\0\x06");
    EXPECT_EQ(read_prefix(p, 4).value(), "MThd");
    EXPECT_EQ(read_prefix(p, 0).value(), "");
    EXPECT_EQ(read_prefix(put("short", "MTh"), 4).error().message, "file is too short");
    EXPECT_EQ(read_prefix(dir, 4).error().message, "is a directory");
}

TEST_F(Folder, WriteAtomicReplacesTheFileThroughATemporarySibling) {
    const fs::path p = dir / "settings.toml";
    const mode_t old_mask = ::umask(027);
    const auto first = write_atomic(p, "a = 1\n");
    ::umask(old_mask);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(slurp(p), "a = 1\n");
    // 0666 minus the umask in force.
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Another writer's temporary file (here the fixed name of earlier versions,
    // and one in the way as a folder) is neither truncated nor in the way.
    put("settings.toml.tmp", "another writer's text, about to be renamed");
    fs::create_directories(dir / "settings.toml.tmp.d");
    ASSERT_TRUE(write_atomic(p, "b = 2\n").has_value());
    EXPECT_EQ(slurp(p), "b = 2\n");
    EXPECT_EQ(slurp(dir / "settings.toml.tmp"), "another writer's text, about to be renamed");
    EXPECT_EQ(temporaries(dir, "settings.toml"), std::vector<std::string>{"settings.toml.tmp"});
}

TEST_F(Folder, WriteAtomicWritersNeverShareATemporaryFile) {
    // Writers saving at once: each file ends whole, never empty or mixed.
    const fs::path p = dir / "settings.toml";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            const std::string text = std::string(4096, static_cast<char>('a' + w)) + "\n";
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(write_atomic(p, text).has_value());
        });
    for (auto& t : writers) t.join();
    const std::string last = slurp(p);
    ASSERT_EQ(last.size(), 4097u);
    EXPECT_EQ(last.find_first_not_of(last[0]), 4096u);
    EXPECT_TRUE(temporaries(dir, "settings.toml").empty());
    EXPECT_FALSE(base::file::has_temporary_sibling(p));
}

TEST_F(Folder, WriteAtomicThroughASymbolicLinkReplacesItsTarget) {
    fs::create_directories(dir / "dotfiles");
    const fs::path target = put("dotfiles/settings.toml", "old\n");
    fs::create_directories(dir / "config");
    const fs::path link = dir / "config" / "settings.toml";
    fs::create_symlink("../dotfiles/settings.toml", link);
    ASSERT_TRUE(write_atomic(link, "new\n").has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), "new\n");
    EXPECT_EQ(slurp(link), "new\n");
    EXPECT_TRUE(temporaries(dir / "config", "settings.toml").empty());
    EXPECT_TRUE(temporaries(dir / "dotfiles", "settings.toml").empty());
}

TEST_F(Folder, TemporarySiblingsAreFoundBesideTheTarget) {
    const fs::path p = put("settings.toml", "");
    EXPECT_FALSE(base::file::has_temporary_sibling(p));
    put("settings.toml.broken", "x");
    put("other.toml.tmp", "x");
    // A Replacement's private folder is no save of settings.
    fs::create_directory(dir / "settings.toml.4242-1a1b2c3d.tmp");
    EXPECT_FALSE(base::file::has_temporary_sibling(p));
    for (const char* name : {"settings.toml.tmp", "settings.toml.4242-0a1b2c3d.tmp"}) {
        const fs::path t = put(name, "x");
        EXPECT_TRUE(base::file::has_temporary_sibling(p)) << name;
        fs::remove(t);
    }
}

TEST_F(Folder, WriteAtomicFailuresKeepTheOldFileAndNameTheReason) {
    // The target is a non-empty folder: the rename fails and the written
    // temporary file stays for the user to recover.
    const fs::path blocked = dir / "blocked";
    fs::create_directories(blocked / "inside");
    const auto r = write_atomic(blocked, "new text");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Is a directory");
    const auto kept = temporaries(dir, "blocked");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(dir / kept[0]), "new text");
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));

    // No folder: nothing is created.
    const auto missing = write_atomic(dir / "none" / "settings.toml", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "none"));
}

// A write that fails (here: past the process's file size limit, as on a full
// disk) leaves no temporary file behind, and the old file as it was.
TEST_F(Folder, AFailedWriteRemovesItsTemporaryFile) {
    const fs::path p = put("settings.toml", "old\n");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit tight = saved;
    tight.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const auto r = write_atomic(p, std::string(100, 'x'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "File too large");
    EXPECT_TRUE(temporaries(dir, "settings.toml").empty());
    EXPECT_EQ(slurp(p), "old\n");
}

// The entries of `folder`, sorted.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Folder, AReplacementIsWrittenInAPrivateFolderBesideItsTargetAndPutInPlaceWhole) {
    const fs::path p = put("video.mp4", "the earlier video");
    fs::path folder;
    {
        auto r = Replacement::reserve(p);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->target(), p);
        // A folder of this user's only, beside the target; in it an empty file
        // with the target's extension last, locked while it is held.
        folder = r->folder();
        const std::string name = folder.filename().string();
        EXPECT_EQ(folder.parent_path(), dir);
        EXPECT_TRUE(name.starts_with("video.mp4." + std::to_string(::getpid()) + "-") && name.ends_with(".tmp")) << name;
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(r->file(), folder / "partial.mp4");
        EXPECT_EQ(slurp(r->file()), "");
        EXPECT_FALSE(filetest::lockable(r->file()));
        EXPECT_EQ(slurp(p), "the earlier video");
        // The other program writes by name.
        std::ofstream(r->file()) << "the new video";
        ASSERT_TRUE(r->put_in_place().has_value());
        EXPECT_EQ(slurp(p), "the new video");
        EXPECT_FALSE(fs::exists(folder));
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{"video.mp4"});

    // Through a link: beside the link's target, which it replaces.
    fs::create_directories(dir / "videos");
    const fs::path real = put("videos/take.mp4", "old");
    const fs::path link = dir / "take.mp4";
    fs::create_symlink("videos/take.mp4", link);
    {
        auto through = Replacement::reserve(link);
        ASSERT_TRUE(through.has_value());
        EXPECT_EQ(through->target(), dir / "videos/take.mp4");
        EXPECT_EQ(through->folder().parent_path(), dir / "videos");
        ASSERT_TRUE(through->put_in_place().has_value());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "");
    EXPECT_EQ(entries(dir / "videos"), std::vector<std::string>{"take.mp4"});

    // One let go without being put in place takes its folder with it.
    { ASSERT_TRUE(Replacement::reserve(p).has_value()); }
    auto dropped = Replacement::reserve(p);
    ASSERT_TRUE(dropped.has_value());
    dropped->begin_remove();
    const auto removal = dropped->removed(std::chrono::seconds(5));
    ASSERT_TRUE(removal.has_value());
    EXPECT_FALSE(*removal) << removal->text();
    // The first one's deletion, waited for within its bound as it went, may
    // finish after that on a very busy machine.
    const std::vector<std::string> left = {"take.mp4", "video.mp4", "videos"};
    for (int i = 0; i < 1000 && entries(dir) != left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(entries(dir), left);

    // No folder: nothing is made.
    EXPECT_EQ(Replacement::reserve(dir / "none" / "v.mp4").error(), "No such file or directory");
}

// Only a regular file (or a link to one) is replaced: whatever else was made
// at the target meanwhile stays, and the whole file is kept under a name no
// clean-up takes, even once nothing holds it. Should even that rename fail,
// the refusal says so, and where the file stays.
TEST_F(Folder, WhatIsNotAFileAtTheTargetKeepsTheFileWhereNoCleanUpTakesIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& target)> make;
        std::string message;  // "{}" stands for the target's path
    } const cases[] = {
        {"a folder", [](const fs::path& t) { fs::create_directories(t / "inside"); }, "Is a directory"},
        {"a FIFO", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
         "{} is now a FIFO, which is never replaced"},
        {"a link loop", [](const fs::path& t) { fs::create_symlink(t.filename(), t); },
         "{} is now a symbolic link that leads nowhere: Too many levels of symbolic links"},
        {"a link to a FIFO",
         [](const fs::path& t) {
             ASSERT_EQ(::mkfifo((t.string() + ".fifo").c_str(), 0600), 0);
             fs::create_symlink(t.filename().string() + ".fifo", t);
         },
         "{} is now a FIFO, which is never replaced"},
        {"a link to a folder",
         [](const fs::path& t) {
             fs::create_directory(t.string() + ".d");
             fs::create_symlink(t.filename().string() + ".d", t);
         },
         "{} is now a directory, which is never replaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / "video.mp4";
        auto r = Replacement::reserve(target);
        ASSERT_TRUE(r.has_value());
        std::ofstream(r->file()) << "the whole new video";
        c.make(target);
        struct stat before {};
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        const auto placed = r->put_in_place();
        ASSERT_FALSE(placed.has_value());
        std::string message = c.message;
        if (const auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, target.string());
        EXPECT_EQ(placed.error().message, message);
        ASSERT_TRUE(placed.error().kept.has_value());
        const fs::path kept = *placed.error().kept;
        EXPECT_EQ(kept, r->folder() / "kept.mp4");
        EXPECT_TRUE(base::file::remove_stale_temporaries(target).empty());
        r = Replacement::reserve(dir / "other.mp4");  // the first one goes now, as a run's end would
        EXPECT_TRUE(base::file::remove_stale_temporaries(target).empty());
        EXPECT_EQ(slurp(kept), "the whole new video");
        struct stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        r->remove();
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }

    // Something at the kept name too, which only this user can have put there.
    const fs::path target = dir / "video.mp4";
    auto r = Replacement::reserve(target);
    ASSERT_TRUE(r.has_value());
    std::ofstream(r->file()) << "the whole new video";
    fs::create_directories(target / "inside");
    fs::create_directories(r->folder() / "kept.mp4" / "inside");
    const auto placed = r->put_in_place();
    ASSERT_FALSE(placed.has_value());
    EXPECT_FALSE(placed.error().kept.has_value());
    EXPECT_EQ(placed.error().unkept, "Is a directory");
    EXPECT_EQ(slurp(r->file()), "the whole new video");
}

// The program may write another file and rename it onto the name it was
// given: a regular file of this user's at that name is what it wrote, and it
// is the one put in place. Anything else there is not put in place and is
// left where it is; the target stays as it was.
TEST_F(Folder, PutInPlaceTakesTheUsersRegularFileAtTheNameAndNothingElse) {
    {
        const fs::path target = put("video.mp4", "the earlier video");
        auto r = Replacement::reserve(target);
        ASSERT_TRUE(r.has_value());
        const fs::path other = r->folder() / "partial.mp4.part";
        std::ofstream(other) << "written aside, then renamed";
        fs::rename(other, r->file());
        int written = -1;
        const auto found = Replacement::written_step(r->held(), written);
        ASSERT_EQ(found.kind, Replacement::Written::Kind::Renamed);
        char head[7] = {};
        ASSERT_EQ(::pread(written, head, 7, 0), 7);
        EXPECT_EQ(std::string(head, 7), "written");
        // Held as the one made was: no clean-up takes it meanwhile.
        EXPECT_FALSE(filetest::lockable(r->file()));
        ::close(written);
        const fs::path folder = r->folder();
        ASSERT_TRUE(r->put_in_place().has_value());
        EXPECT_EQ(slurp(target), "written aside, then renamed");
        EXPECT_FALSE(fs::exists(folder));
        fs::remove(target);
    }
    const fs::path elsewhere = put("elsewhere.txt", "someone's notes");
    struct Case {
        const char* name;
        std::function<void(const Replacement&)> swap;
        std::string found;  // after the file's path
    } const cases[] = {
        {"a link at the file's name",
         [&](const Replacement& r) {
             fs::remove(r.file());
             fs::create_symlink(elsewhere, r.file());
         },
         " is a symbolic link"},
        {"a FIFO at the file's name",
         [&](const Replacement& r) {
             fs::remove(r.file());
             ASSERT_EQ(::mkfifo(r.file().c_str(), 0600), 0);
         },
         " is a FIFO"},
        {"the file taken away", [&](const Replacement& r) { fs::remove(r.file()); }, " is gone"},
        {"another user's file at the file's name",
         [&](const Replacement& r) {
             fs::remove(r.file());
             std::ofstream(r.file()) << "theirs";
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(r.file().c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? " belongs to another user" : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.found.empty()) continue;  // only root can give a file away
        const fs::path target = put("video.mp4", "the earlier video");
        auto r = Replacement::reserve(target);
        ASSERT_TRUE(r.has_value());
        std::ofstream(r->file()) << "the new video";
        c.swap(*r);
        int written = -1;
        EXPECT_EQ(r->text(Replacement::written_step(r->held(), written)), r->file().string() + c.found);
        EXPECT_EQ(written, -1);
        const auto placed = r->put_in_place();
        ASSERT_FALSE(placed.has_value());
        EXPECT_EQ(placed.error().message, r->file().string() + c.found);
        EXPECT_FALSE(placed.error().kept.has_value());
        EXPECT_EQ(slurp(target), "the earlier video");
        EXPECT_EQ(slurp(elsewhere), "someone's notes");
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path() != target && e.path() != elsewhere) fs::remove_all(e.path());
    }
}

// Another user who may write to the target's folder can rename the private
// folder and put a link to a folder of theirs at its name: the file is still
// found, and put in place, through the folder held, and nothing is written or
// taken through the link.
TEST_F(Folder, ALinkAtThePrivateFoldersNameRedirectsNothing) {
    const fs::path target = put("video.mp4", "the earlier video");
    auto r = Replacement::reserve(target);
    ASSERT_TRUE(r.has_value());
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    fs::rename(r->folder(), dir / "moved aside");
    fs::create_symlink(theirs, r->folder());
    // What a program handed the descriptor writes.
    const fs::path through = fs::path("/proc/self/fd") / std::to_string(r->folder_fd()) / r->file().filename();
    std::ofstream(through) << "the new video";
    EXPECT_EQ(entries(theirs), std::vector<std::string>{});
    ASSERT_TRUE(r->put_in_place().has_value());
    EXPECT_EQ(slurp(target), "the new video");
    EXPECT_EQ(entries(theirs), std::vector<std::string>{});
    EXPECT_EQ(entries(dir / "moved aside"), std::vector<std::string>{});
}

// What a file system that shows owners and modes of its own shows (an SMB
// share without Unix extensions, sshfs across user ids, FAT or NTFS through
// FUSE, NFS with squashed ids): every file as user 4242's, folders 0755 and
// files 0644, whatever chmod did.
constexpr uid_t kShownOwner = 4242;
int shown_as_mounted(struct stat* st) {
    st->st_uid = kShownOwner;
    st->st_mode = (st->st_mode & S_IFMT) | (S_ISDIR(st->st_mode) ? 0755 : 0644);
    return 0;
}
int fstat_mounted(int fd, struct stat* st) { return ::fstat(fd, st) == 0 ? shown_as_mounted(st) : -1; }
int fstatat_mounted(int dir, const char* name, struct stat* st, int flags) {
    return ::fstatat(dir, name, st, flags) == 0 ? shown_as_mounted(st) : -1;
}
int chmod_ignored(int, mode_t) { return 0; }
int chmod_unsupported(int, mode_t) {
    errno = ENOSYS;
    return -1;
}
// Folders shown as one user's and files as another's.
int fstat_split(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0) return -1;
    st->st_uid = S_ISDIR(st->st_mode) ? kShownOwner : kShownOwner + 1;
    return 0;
}

// On such a file system the folder made is this run's because its own mkdir
// made it and its name led to it, not because of the owner and mode shown:
// the video is written and put in place, nothing is left beside it, and the
// folder is said not to be private. Where the folder and the file made in it
// show two owners (another user's folder at the name), the start fails at
// once, saying so, and makes no other folder.
TEST_F(Folder, AFileSystemThatShowsItsOwnOwnersAndModesStillTakesTheVideo) {
    struct Case {
        const char* name;
        base::file::Looks looks;
        bool private_folder;
    } const cases[] = {
        {"owners and modes of its own, chmod ignored", {fstat_mounted, fstatat_mounted, chmod_ignored}, false},
        {"owners and modes of its own, chmod unsupported", {fstat_mounted, fstatat_mounted, chmod_unsupported}, false},
        // mkdir made it 0700: no chmod asked.
        {"modes kept, chmod unsupported", {::fstat, ::fstatat, chmod_unsupported}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = put("video.mp4", "the earlier video");
        {
            auto r = Replacement::reserve(target, c.looks);
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->private_folder(), c.private_folder);
            std::ofstream(r->file()) << "the new video";
            const auto placed = r->put_in_place();
            ASSERT_TRUE(placed.has_value()) << placed.error().message;
        }
        EXPECT_EQ(slurp(target), "the new video");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"video.mp4"});
        fs::remove(target);
    }
    {
        SCOPED_TRACE("a folder and its file shown with two owners");
        const auto r = Replacement::reserve(dir / "video.mp4", {fstat_split, ::fstatat, ::fchmod});
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().ends_with(" shows another owner (user 4242) than the file made in it: someone else's "
                                        "folder may be at its name"))
            << r.error();
        const auto left = entries(dir);
        ASSERT_EQ(left.size(), 1u);  // one folder looked at, not one per name tried
        EXPECT_TRUE(fs::is_empty(dir / left[0]));
    }
}

// A bare name is written beside it in the current folder, and its paths,
// which programs and log lines get, hold no "./".
TEST_F(Folder, ABareNamesFolderIsNamedWithoutDotSlash) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    auto r = Replacement::reserve("video.mp4");
    fs::current_path(before);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->folder().native().starts_with("video.mp4.")) << r->folder();
    EXPECT_EQ(r->file(), r->folder() / "partial.mp4");
    EXPECT_TRUE(fs::is_directory(dir / r->folder()));
}

// A writer's lock covers no byte anyone writes, so a share that enforces
// byte-range locks lets another open file write the whole file, while a
// clean-up's probe of the writer's mark is refused; a lock over the whole
// file, as earlier versions take it, covers the mark too.
TEST_F(Folder, AWritersLockCoversNoByteAnyoneWrites) {
    const auto lock = [](const fs::path& p, short type, off_t start, off_t len) {
        base::file::Fd fd(::open(p.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC));
        struct flock l {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = len;
        return std::make_pair(::fcntl(fd.get(), F_OFD_SETLK, &l) == 0, std::move(fd));
    };
    constexpr off_t kMark = off_t{1} << 62;
    auto made = base::file::create_locked(dir / "made", 0666);
    ASSERT_TRUE(made.has_value());
    auto reserved = Replacement::reserve(dir / "video.mp4");
    ASSERT_TRUE(reserved.has_value());
    for (const fs::path& held : {dir / "made", reserved->file()}) {
        SCOPED_TRACE(held.string());
        EXPECT_TRUE(lock(held, F_WRLCK, 0, kMark).first);
        EXPECT_FALSE(lock(held, F_RDLCK, kMark, 1).first);
        EXPECT_FALSE(filetest::lockable(held));
    }
    EXPECT_TRUE(base::file::remove_unlocked(dir, [](std::string_view n) { return n == "made"; }).empty());
    // A run of an earlier version holds its file by the whole of it.
    put("earlier", "x");
    auto earlier = lock(dir / "earlier", F_WRLCK, 0, 0);
    ASSERT_TRUE(earlier.first);
    EXPECT_TRUE(base::file::remove_unlocked(dir, [](std::string_view n) { return n == "earlier"; }).empty());
    earlier.second.reset();
    EXPECT_EQ(base::file::remove_unlocked(dir, [](std::string_view n) { return n == "earlier"; }),
              std::vector<fs::path>{dir / "earlier"});
}

// A file put in place of an earlier one keeps who may read it: its permission
// bits and its group (where the writer may give it that group: root here).
TEST_F(Folder, AReplacedFileKeepsTheEarlierModeAndGroup) {
    const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> replace;
    } const cases[] = {
        {"write_atomic", [](const fs::path& p) { ASSERT_TRUE(write_atomic(p, "new").has_value()); }},
        {"Replacement",
         [](const fs::path& p) {
             auto r = Replacement::reserve(p);
             ASSERT_TRUE(r.has_value());
             std::ofstream(r->file()) << "new";
             ASSERT_TRUE(r->put_in_place().has_value());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const mode_t mode : {0600, 0640, 0444}) {
            const fs::path p = put("kept private", "old");
            ASSERT_EQ(::chmod(p.c_str(), mode), 0);
            ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), group), 0);
            c.replace(p);
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(slurp(p), "new");
            EXPECT_EQ(st.st_mode & 0777, mode);
            EXPECT_EQ(st.st_gid, group);
            fs::remove(p);
        }
    }
}

// Every name the file system takes can be replaced: the temporary names cut
// the target's name on a character boundary to fit in 255 bytes, and the
// clean-up still knows them as that target's.
TEST_F(Folder, EveryNameTheFileSystemTakesCanBeReplaced) {
    std::string cjk;  // 78 characters of 3 bytes: a piece's title
    for (int i = 0; i < 78; ++i) cjk += "\xE6\x9B\xB2";
    std::string split(230, 'a');  // the limit falls inside the first 3-byte character
    for (int i = 0; i < 7; ++i) split += "\xE6\x9B\xB2";
    struct Case {
        const char* name;
        std::string file;
        std::string stem;  // of the temporary names
    } const cases[] = {
        {"short", "v.mp4", "v.mp4"},
        {"238 bytes of CJK", cjk + ".mp4", cjk.substr(0, 231)},
        {"255 bytes of ASCII", std::string(251, 'x') + ".mp4", std::string(231, 'x')},
        {"cut inside a character", split + ".mp4", std::string(230, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.file.size(), 255u);
        const fs::path target = put(c.file.c_str(), "old");
        ASSERT_TRUE(write_atomic(target, "saved").has_value());
        EXPECT_EQ(slurp(target), "saved");

        // A run killed while it wrote the replacement.
        ASSERT_TRUE(filetest::in_a_killed_process([&] {
            const auto r = Replacement::reserve(target);
            ::_exit(r ? 0 : 1);  // before its destructor
        }));
        const auto listed = entries(dir);
        ASSERT_EQ(listed.size(), 2u);
        const fs::path stale = dir / (listed[0] == c.file ? listed[1] : listed[0]);
        // Whole characters: the name's longest front that leaves room for the rest.
        EXPECT_TRUE(stale.filename().native().starts_with(c.stem + ".")) << stale;
        EXPECT_TRUE(base::utf8::valid(stale.filename().native()));

        EXPECT_EQ(base::file::remove_stale_temporaries(target), std::vector<fs::path>{stale});
        EXPECT_EQ(entries(dir), std::vector<std::string>{c.file});

        // The start's own clean-up knows it too.
        ASSERT_TRUE(filetest::in_a_killed_process([&] {
            const auto r = Replacement::reserve(target);
            ::_exit(r ? 0 : 1);
        }));
        auto r = Replacement::reserve(target);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<std::string> expected = {c.file, r->folder().filename().native()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(dir), expected);
        std::ofstream(r->file()) << "exported";
        ASSERT_TRUE(r->put_in_place().has_value());
        EXPECT_EQ(slurp(target), "exported");
        EXPECT_EQ(entries(dir), std::vector<std::string>{c.file});
        fs::remove(target);
    }
}

// What writers killed in the middle left goes; what a live writer holds stays,
// whatever process id its name carries, as do kept files and anything not of
// this kind.
TEST_F(Folder, StaleTemporariesAreThoseNoLiveWriterHolds) {
    const fs::path p = put("video.mp4", "the earlier video");
    // A process id no process has here: a writer in another PID namespace.
    const std::string elsewhere = "999999999";
    const auto name = [&](const char* random) { return "video.mp4." + elsewhere + "-" + random + ".tmp"; };
    // Made and locked in a child, and held open until the child ends.
    const auto make = [&](const std::string& n) {
        auto fd = base::file::create_locked(dir / n, 0666);
        if (!fd) ::_exit(1);
        fd->release();
    };
    // A live writer of this process holds its file through a descriptor of
    // its own (reserved first: a start takes what no run holds).
    auto ours = Replacement::reserve(p);
    ASSERT_TRUE(ours.has_value());
    // Killed with a Replacement of its own (its own process id in the name).
    ASSERT_TRUE(filetest::in_a_killed_process([&] {
        const auto r = Replacement::reserve(p);
        ::_exit(r ? 0 : 1);  // before its destructor
    }));
    std::vector<std::string> first = entries(dir);
    std::erase(first, ours->folder().filename().native());
    ASSERT_EQ(first.size(), 2u);
    const fs::path killed_own = dir / first[1];  // after "video.mp4"
    filetest::HoldingProcess live([&] {
        make(name("0a0a0a0a"));  // write_atomic's kind
        fs::create_directory(dir / name("1a1a1a1a"));
        make(name("1a1a1a1a") + "/partial.mp4");  // a Replacement's
    });
    ASSERT_TRUE(live.holding());
    ASSERT_TRUE(filetest::in_a_killed_process([&] {
        make(name("2b2b2b2b"));
        fs::create_directory(dir / name("3b3b3b3b"));
        make(name("3b3b3b3b") + "/partial.mp4");
    }));
    put(name("4c4c4c4c").c_str(), "no lock ever taken");
    fs::create_directory(dir / name("5c5c5c5c"));  // empty: killed before its file was made
    fs::create_directory(dir / name("6d6d6d6d"));
    put((name("6d6d6d6d") + "/kept.mp4").c_str(), "a video a failed rename kept");
    put(("video.mp4." + elsewhere + "-7d7d7d7d.tmp.mp4").c_str(), "named as earlier versions named one");
    put(("video.mp4." + elsewhere + "-8d8d8d8d.mp4").c_str(), "x");
    put(("video.mp4." + elsewhere + "-0a1b2c3g.tmp").c_str(), "x");
    put(("other.mp4." + elsewhere + "-9d9d9d9d.tmp").c_str(), "x");
    fs::create_symlink(p, dir / name("aeaeaeae"));
    // Another user's (only root can make one here).
    bool foreign = false;
    if (::geteuid() == 0) {
        put(name("bfbfbfbf").c_str(), "theirs");
        foreign = ::chown((dir / name("bfbfbfbf")).c_str(), 65534, 65534) == 0;
    }
    const auto before = entries(dir);

    auto removed = base::file::remove_stale_temporaries(p);
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected = {killed_own,           dir / name("2b2b2b2b"), dir / name("3b3b3b3b"),
                                      dir / name("4c4c4c4c"), dir / name("5c5c5c5c")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    std::vector<std::string> left;
    for (const auto& n : before)
        if (std::find(expected.begin(), expected.end(), dir / n) == expected.end()) left.push_back(n);
    EXPECT_EQ(entries(dir), left);
    EXPECT_EQ(slurp(dir / name("1a1a1a1a") / "partial.mp4"), "");
    EXPECT_EQ(slurp(dir / name("6d6d6d6d") / "kept.mp4"), "a video a failed rename kept");
    EXPECT_TRUE(fs::exists(ours->file()));
    if (foreign) {
        EXPECT_TRUE(fs::exists(dir / name("bfbfbfbf")));
    }
    EXPECT_EQ(slurp(p), "the earlier video");
}

TEST(Kind, EachKindIsNamedWithAndWithoutItsArticle) {
    const struct {
        mode_t mode;
        const char* bare;
        const char* with_article;
    } cases[] = {
        {S_IFREG, "regular file", "a regular file"},
        {S_IFDIR, "directory", "a directory"},
        {S_IFLNK, "symbolic link", "a symbolic link"},
        {S_IFIFO, "FIFO", "a FIFO"},
        {S_IFCHR, "character device", "a character device"},
        {S_IFBLK, "block device", "a block device"},
        {S_IFSOCK, "socket", "a socket"},
        {0, "unknown kind of file", "an unknown kind of file"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(base::file::kind_name(c.mode), c.bare);
        EXPECT_EQ(base::file::kind_of(c.mode), c.with_article);
    }
}

TEST(Fd, ClosesOnceAndHandsOverOnMove) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    {
        base::file::Fd a(fds[0]);
        base::file::Fd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), fds[0]);
        base::file::Fd c(fds[1]);
        c = std::move(b);  // closes the write end it held
        EXPECT_FALSE(is_open(fds[1]));
        EXPECT_TRUE(is_open(fds[0]));
        const int raw = c.release();
        EXPECT_FALSE(c);
        c.reset(raw);
    }
    EXPECT_FALSE(is_open(fds[0]));
}

}  // namespace
