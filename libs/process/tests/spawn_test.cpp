// How a child starts: a clean signal state whatever the caller's, the
// system's text when it cannot run, and a child bound to the thread that
// started it dying with that thread's process when that is killed outright.
#include "process/child.hpp"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filetest/temp_dir.hpp"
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

// The system-call numbers' architecture, for a seccomp filter; 0 for one
// these tests do not know.
#if defined(__x86_64__)
constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
constexpr __u32 kArch = 0;
#endif

// Makes close_range fail with `error` in this process and all it starts from
// now on, as a kernel without it (ENOSYS, before 5.9) or without its
// CLOSE_RANGE_CLOEXEC (EINVAL, before 5.11) does; false when it cannot.
bool refuse_close_range(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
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
    int refused;  // close_range's error; 0 for none
    bool fd3;
};

// Spawns a child that runs on, with the caller holding both ends of a pipe
// without close-on-exec, and ends with 0 when the child got nothing of it
// (the reader then sees its end of file at the caller's close) and holds
// descriptor 3 only when given; else says what is wrong and ends with 1.
[[noreturn]] void spawn_and_look(const Inheritance& c) {
    if (c.refused != 0 && !refuse_close_range(c.refused)) {
        std::fprintf(stderr, "cannot refuse close_range: %s\n", std::strerror(errno));
        ::_exit(4);
    }
    int pipe[2];
    if (::pipe(pipe) != 0) ::_exit(2);  // both ends inherited, as from a shell
    const int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    process::Streams streams;
    streams.fd3 = c.fd3 ? given : -1;
    auto child = process::Child::spawn({"sleep", "60"}, streams);
    if (!child) ::_exit(3);
    const std::string pid = std::to_string(child->pid()), self = std::to_string(::getpid());
    int wrong = 0;
    for (const int fd : pipe)
        for (int at = 0; at < 1024; ++at)
            if (target_of(pid, at) == target_of(self, fd)) {
                std::fprintf(stderr, "the child holds the caller's pipe as %d\n", at);
                wrong = 1;
            }
    if (c.fd3 != (target_of(pid, 3) == "/dev/null")) {
        std::fprintf(stderr, "its descriptor 3 is \"%s\"\n", target_of(pid, 3).c_str());
        wrong = 1;
    }
    ::close(pipe[1]);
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
// close_range or its CLOSE_RANGE_CLOEXEC is missing too.
TEST(SpawnDeathTest, AChildGetsItsStreamsAndDescriptor3AndNothingElse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Inheritance cases[] = {
        {"close_range", 0, false},
        {"close_range, with descriptor 3", 0, true},
        {"no close_range", ENOSYS, true},
        {"no CLOSE_RANGE_CLOEXEC", EINVAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused != 0 && kArch == 0) continue;  // no filter to stand for an older kernel
        EXPECT_EXIT(spawn_and_look(c), ::testing::ExitedWithCode(0), "");
    }
}
