// How a child starts: a clean signal state whatever the caller's, the
// system's text when it cannot run, and a child bound to the thread that
// started it dying with that thread's process when that is killed outright.
#include "process/child.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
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
