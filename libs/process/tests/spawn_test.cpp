// How a child starts: a clean signal state whatever the caller's, the
// system's text when it cannot run, a child bound to the thread that started
// it dying with that thread's process when that is killed outright, and
// nothing of the caller's descriptors but its streams and descriptor 3.
#include "process/child.hpp"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "filetest/temp_dir.hpp"
#include "proctest/close_range.hpp"
#include "proctest/pidfd.hpp"

namespace fs = std::filesystem;

namespace {

// The value of a line of /proc/PID/status ("SigBlk:\t0000000000000000" gives the digits); empty when absent.
std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(key + ":")) continue;
        const auto value = line.find_first_not_of(" \t", key.size() + 1);
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

std::uint64_t mask(pid_t pid, const std::string& key) { return std::stoull(status_field(pid, key), nullptr, 16); }
std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// Once its parent has ended, whether the process behind `pidfd` (pid `pid`)
// was sent SIGKILL: it has ended, or the signal is pending, or it is exiting.
// The kernel sends the death signal while the parent ends, before the parent
// can be reaped, so this holds as soon as the parent is.
bool killed(int pidfd, pid_t pid) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) return true;
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state, field;
    fields >> state;
    unsigned long flags = 0;
    for (int i = 0; i < 5; ++i) fields >> field;  // ppid .. tpgid
    fields >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    if (state == "Z" || state == "X" || (flags & kExiting)) return true;
    return ((mask(pid, "SigPnd") | mask(pid, "ShdPnd")) & bit(SIGKILL)) != 0;
}

// What descriptor `fd` of process `pid` is ("pipe:[1234]"); empty when it has none.
std::string target_of(const std::string& pid, int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), ec).native();
}

}  // namespace

TEST(Spawn, AChildStartsWithACleanSignalStateWhateverTheCallersIs) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&blocked, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {}, handle {}, old_pipe {}, old_int {}, old_usr1 {};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = [](int) {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGUSR1, &handle, &old_usr1);
    const struct Case {
        const char* name;
        process::Bond bond;
    } cases[] = {
        {"free", {}},
        {"holding the session's signals", {.session_signals_held = true}},
        {"killed with its starter", {.killed_with_starting_thread = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const process::Bond bond = c.bond;
        auto child = process::Child::spawn({"sleep", "30"}, {}, bond);
        ASSERT_TRUE(child.has_value()) << child.error();
        // Past the exec: the status shows the program's own state.
        std::string name;
        for (int i = 0; i < 1000 && name != "sleep"; ++i) {
            name = status_field(child->pid(), "Name");
            if (name != "sleep") ::usleep(1000);
        }
        ASSERT_EQ(name, "sleep");
        // Held back: only the signals a whole session gets, and only when the bond says so.
        EXPECT_EQ(mask(child->pid(), "SigBlk"), bond.session_signals_held ? bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) : 0u);
        EXPECT_EQ(mask(child->pid(), "SigIgn") & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM)), 0u);
        EXPECT_EQ(mask(child->pid(), "SigCgt") & bit(SIGUSR1), 0u);
        EXPECT_EQ(::getpgid(child->pid()), child->pid());
    }
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(Spawn, AProgramThatCannotRunIsTheSystemsText) {
    filetest::TempDir tmp{"nivra-spawn"};
    const fs::path text = tmp.path() / "notes";
    std::ofstream(text) << "not a program\n";
    const fs::path folder = tmp.path() / "bin";
    fs::create_directories(folder / "tool");  // a folder named like the program, first on the path
    const struct Case {
        const char* name;
        std::string program;
        std::string error;
    } cases[] = {
        {"not on PATH", "no-such-program-here", "No such file or directory"},
        {"a path to nothing", (tmp.path() / "missing").native(), "No such file or directory"},
        {"a file that may not be run", text.native(), "Permission denied"},
        {"only a folder of that name on PATH", "tool", "Permission denied"},
    };
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", (folder.native() + ":" + path).c_str(), 1);
    for (const auto& c : cases) {
        const auto r = process::Child::spawn({c.program});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Found further along the path.
    auto found = process::Child::spawn({"true"});
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(process::describe_status(found->wait_after_end().value()), "exit status 0");
}

// A helper process starts a child that never ends on its own and is then
// killed outright: a bound child goes with it, a free one runs on.
TEST(Spawn, ABoundChildDiesWhenItsStarterIsKilledOutright) {
    const struct Case {
        const char* name;
        process::Bond bond;
    } cases[] = {
        {"free", {}},
        {"holding the session's signals only", {.session_signals_held = true}},
        {"bound", {.killed_with_starting_thread = true}},
    };
    for (const auto& [name, bond] : cases) {
        const bool bound = bond.killed_with_starting_thread;
        SCOPED_TRACE(name);
        int ids[2];
        ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            auto child = process::Child::spawn({"sleep", "60"}, {}, bond);
            const pid_t pid = child ? child->release() : -1;
            [[maybe_unused]] auto n = ::write(ids[1], &pid, sizeof pid);
            for (;;) ::pause();
        }
        ::close(ids[1]);
        pid_t pid = -1;
        ASSERT_EQ(::read(ids[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        ::close(ids[0]);
        ASSERT_GT(pid, 0);
        const base::file::Fd end(proctest::pidfd_open(pid));  // its parent has not reaped it: still its id
        ASSERT_TRUE(end);
        ::kill(starter, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(starter, &status, 0), starter);
        const bool was_killed = killed(end.get(), pid);
        EXPECT_EQ(was_killed, bound);
        if (!was_killed) ::kill(pid, SIGKILL);
        pollfd p{end.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "the child is still running after SIGKILL";
    }
}

namespace {

struct Inheritance {
    const char* name;
    int refused;   // close_range's error; 0 for none
    bool fd3;
    bool raised;  // the open-file limit raised as far as it may go
};

// How many copies of a pipe's read end the caller holds without
// close-on-exec, spread below the highest number the limit allows: more
// than one read of a listing of its descriptors takes.
constexpr int kStrays = 400;

// The numbers of process `pid`'s descriptors, in order.
std::vector<int> descriptors(const std::string& pid) {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec))
        fds.push_back(std::stoi(entry.path().filename().native()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Whether process `pid` sleeps in nanosleep, as `sleep` does once started.
bool asleep(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/wchan");
    std::string wchan;
    std::getline(in, wchan);
    return wchan.find("nanosleep") != std::string::npos;
}

// Raises the open-file limit to 2^20, which systemd gives its services, or
// where that is not allowed (root without CAP_SYS_RESOURCE, as in some
// containers) to the hard limit.
void raise_open_file_limit() {
    constexpr rlim_t kServiceLimit = 1 << 20;
    rlimit limit{kServiceLimit, kServiceLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Spawns a child that runs on, with the caller holding a pipe without
// close-on-exec, as from a shell: its write end at the highest number the
// limit allows, copies of its read end spread below. Ends with 0 when the
// child, once past its exec, holds its streams and, when given, descriptor 3,
// and nothing else (the reader then sees its end of file at the caller's
// close); else says what is wrong and ends with 1.
[[noreturn]] void spawn_and_look(const Inheritance& c) {
    if (c.raised) raise_open_file_limit();
    if (c.refused != 0 && !proctest::refuse_close_range(c.refused)) {
        std::fprintf(stderr, "cannot refuse close_range: %s\n", std::strerror(errno));
        ::_exit(4);
    }
    rlimit open{};
    ::getrlimit(RLIMIT_NOFILE, &open);
    const int top = static_cast<int>(std::min<rlim_t>(open.rlim_cur, INT_MAX) - 1);
    int pipe[2];
    if (::pipe(pipe) != 0 || ::dup2(pipe[1], top) != top) ::_exit(2);
    ::close(pipe[1]);
    for (int i = 1; i <= kStrays; ++i)
        if (::dup2(pipe[0], top - i * (top / (kStrays + 1))) < 0) ::_exit(2);
    const int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    process::Streams streams;
    streams.fd3 = c.fd3 ? given : -1;
    auto child = process::Child::spawn({"sleep", "60"}, streams);
    if (!child) ::_exit(3);
    // Past its exec and its own start (the loader holds each library open
    // for a while): asleep.
    const std::string pid = std::to_string(child->pid());
    for (int i = 0; i < 30'000 && !asleep(pid); ++i) ::usleep(1000);
    int wrong = 0;
    const std::vector<int> held = descriptors(pid), expected = c.fd3 ? std::vector{0, 1, 2, 3} : std::vector{0, 1, 2};
    if (held != expected) {
        std::fprintf(stderr, "the child holds %zu descriptors:", held.size());
        for (std::size_t i = 0; i < std::min<std::size_t>(held.size(), 12); ++i) std::fprintf(stderr, " %d", held[i]);
        std::fputs(held.size() > 12 ? " ...\n" : "\n", stderr);
        wrong = 1;
    }
    if (c.fd3 != (target_of(pid, 3) == "/dev/null")) {
        std::fprintf(stderr, "its descriptor 3 is \"%s\"\n", target_of(pid, 3).c_str());
        wrong = 1;
    }
    ::close(top);
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    char byte;
    if (::read(pipe[0], &byte, 1) != 0) {
        std::fputs("the reader sees no end of file while the child runs\n", stderr);
        wrong = 1;
    }
    child->kill();
    ::_exit(wrong);
}

}  // namespace

// A child gets its standard streams and, when given, descriptor 3: nothing
// else of the caller's, even what it inherited without close-on-exec (bash
// gives a process substitution's pipe to the program it runs, as 63), so
// that the caller's reader sees its end of file as soon as the caller's
// copy closes, however long the child runs. On every kernel: where
// close_range or its CLOSE_RANGE_CLOEXEC is missing too, and there at a
// raised open-file limit, with one held at its top.
TEST(SpawnDeathTest, AChildGetsItsStreamsAndDescriptor3AndNothingElse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Inheritance cases[] = {
        {"close_range", 0, false, false},
        {"close_range, with descriptor 3", 0, true, false},
        {"no close_range", ENOSYS, true, false},
        {"no CLOSE_RANGE_CLOEXEC", EINVAL, false, false},
        {"no CLOSE_RANGE_CLOEXEC, the limit raised", EINVAL, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused != 0 && proctest::kSeccompArch == 0) continue;  // no filter to stand for an older kernel
        EXPECT_EXIT(spawn_and_look(c), ::testing::ExitedWithCode(0), "");
    }
}
