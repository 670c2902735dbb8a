#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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
#include "filetest/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::file::read_capped;
using base::file::read_prefix;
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

TEST_F(Folder, AReplacementIsWrittenBesideItsTargetAndPutInPlaceWhole) {
    const fs::path p = put("video.mp4", "the earlier video");
    const auto r = base::file::reserve_replacement(p);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->target, p);
    // Beside the target, empty, with the target's extension kept last.
    const std::string name = r->temporary.filename().string();
    EXPECT_EQ(r->temporary.parent_path(), dir);
    EXPECT_TRUE(name.starts_with("video.mp4." + std::to_string(::getpid()) + "-") && name.ends_with(".tmp.mp4")) << name;
    EXPECT_EQ(slurp(r->temporary), "");
    EXPECT_EQ(slurp(p), "the earlier video");
    std::ofstream(r->temporary) << "the new video";
    ASSERT_TRUE(base::file::put_in_place(*r).has_value());
    EXPECT_EQ(slurp(p), "the new video");
    EXPECT_FALSE(fs::exists(r->temporary));

    // Through a link: beside the link's target, which it replaces.
    fs::create_directories(dir / "videos");
    const fs::path real = put("videos/take.mp4", "old");
    const fs::path link = dir / "take.mp4";
    fs::create_symlink("videos/take.mp4", link);
    const auto through = base::file::reserve_replacement(link);
    ASSERT_TRUE(through.has_value());
    EXPECT_EQ(through->target, dir / "videos/take.mp4");
    EXPECT_EQ(through->temporary.parent_path(), dir / "videos");
    ASSERT_TRUE(base::file::put_in_place(*through).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "");

    // A rename that fails keeps both.
    fs::create_directories(dir / "folder.mp4" / "inside");
    const auto blocked = base::file::reserve_replacement(dir / "folder.mp4");
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(base::file::put_in_place(*blocked).error(), "Is a directory");
    EXPECT_TRUE(fs::exists(blocked->temporary));
    EXPECT_TRUE(fs::is_directory(dir / "folder.mp4" / "inside"));
    // No folder: nothing is made.
    EXPECT_EQ(base::file::reserve_replacement(dir / "none" / "v.mp4").error(), "No such file or directory");
}

// The process id of a child that has exited and been reaped: no process has it.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(Folder, StaleTemporariesOfDeadWritersAreRemoved) {
    const fs::path p = put("settings.toml", "a = 1\n");
    const std::string dead = std::to_string(dead_pid()), alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        enum { File, Folder, Link } kind;
        bool removed;
    } cases[] = {
        {"settings.toml." + dead + "-0a1b2c3d.tmp", Case::File, true},
        {"settings.toml." + dead + "-4a1b2c3d.tmp.toml", Case::File, true},  // a replacement's
        {"settings.toml." + dead + "-5a1b2c3d.tmp.mp4", Case::File, false},  // not this target's extension
        {"settings.toml." + dead + "-6a1b2c3d.toml", Case::File, false},
        {"settings.toml." + alive + "-0a1b2c3d.tmp", Case::File, false},  // its writer still runs
        {"settings.toml.1-0a1b2c3d.tmp", Case::File, false},
        {"settings.toml.tmp", Case::File, false},  // no writer named
        {"settings.toml." + dead + "-0a1b2c3g.tmp", Case::File, false},
        {"settings.toml." + dead + ".tmp", Case::File, false},
        {"other.toml." + dead + "-0a1b2c3d.tmp", Case::File, false},
        {"settings.toml." + dead + "-1a1b2c3d.tmp", Case::Folder, false},
        {"settings.toml." + dead + "-2a1b2c3d.tmp", Case::Link, false},
    };
    for (const auto& c : cases) {
        const fs::path t = dir / c.name;
        if (c.kind == Case::File) put(c.name.c_str(), "x");
        if (c.kind == Case::Folder) fs::create_directory(t);
        if (c.kind == Case::Link) fs::create_symlink(p, t);
    }
    // Another user's file is left alone (only root can make one here).
    const fs::path foreign = dir / ("settings.toml." + dead + "-3a1b2c3d.tmp");
    const bool has_foreign = ::geteuid() == 0 && (put(foreign.filename().c_str(), "x"), ::chown(foreign.c_str(), 65534, 65534) == 0);

    auto removed = base::file::remove_stale_temporaries(p);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{dir / cases[0].name, dir / cases[1].name}));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
    if (has_foreign) {
        EXPECT_TRUE(fs::exists(foreign));
    }
    EXPECT_EQ(slurp(p), "a = 1\n");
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
