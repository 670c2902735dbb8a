#include "desktop/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "filetest/temp_dir.hpp"
#include "proctest/pidfd.hpp"

namespace fs = std::filesystem;
using namespace desktop::files;

TEST(Files, DisplayNamesAndSummaries) {
    EXPECT_EQ(file_name("/home/a/Etude.mid"), "Etude.mid");
    EXPECT_EQ(file_name("/"), "/");
    EXPECT_EQ(file_name(""), "");
    EXPECT_EQ(file_name("."), ".");
    EXPECT_EQ(file_name("a/.."), "a/..");
    EXPECT_EQ(file_name("/home/a/"), "a");
    EXPECT_EQ(file_name("x\xff.mid"), "x\xEF\xBF\xBD.mid");
    // Control characters cannot split or colour the line a name is shown in.
    EXPECT_EQ(file_name("/d/x\n\x1b[31m.mid"), "x\\n\\u{1b}[31m.mid");
    EXPECT_EQ(file_name("/d\r/"), "d\\r");
    EXPECT_EQ(shown("/d\r/x\t\xff.mid"), "/d\\r/x\\t\xEF\xBF\xBD.mid");
    EXPECT_EQ(summary("/m/Etude.mid", 1234, 187.0), "Etude.mid: 1234 notes, 3:07");
    EXPECT_EQ(summary("a.mid", 1, 59.5), "a.mid: 1 notes, 1:00");
    EXPECT_EQ(summary("a.mid", 0, std::nan("")), "a.mid: 0 notes, 0:00");
    EXPECT_EQ(summary("a.mid", 0, -3), "a.mid: 0 notes, 0:00");
}

TEST(Files, KeysUrisAndExtensions) {
    const std::string cwd = fs::current_path().native();
    EXPECT_EQ(key("x/./y.mid"), cwd + "/x/y.mid");
    EXPECT_EQ(key("/a/../b.mid"), "/a/../b.mid");
    EXPECT_EQ(key(""), "");
    EXPECT_EQ(file_uri("/home/a b/\xC3\x84.mp4"), "file:///home/a%20b/%C3%84.mp4");
    EXPECT_EQ(file_uri(""), "");
    EXPECT_EQ(with_extension("Etude.mid", "mp4"), "Etude.mp4");
    EXPECT_EQ(with_extension("take", "mp4"), "take.mp4");
    EXPECT_EQ(with_extension("a.b.mid", "mp4"), "a.b.mp4");
}

TEST(Files, RevealCommands) {
    auto c = Reveals::commands("/tmp/a b.mp4");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0][0], "gdbus");
    EXPECT_EQ(c[0][11], "['file:///tmp/a%20b.mp4']");
    EXPECT_EQ(c[0].back(), "");
    EXPECT_EQ(c[1][7], "array:string:file:///tmp/a%20b.mp4");
    EXPECT_EQ(c[2], (std::vector<std::string>{"xdg-open", "/tmp"}));
    EXPECT_EQ(Reveals::commands("bare.mp4")[2][1], ".");
}

namespace {

// A directory put first on PATH with stub programs written by the test.
struct StubPath {
    filetest::TempDir tmp{"nivra-stub-path"};
    const fs::path dir = tmp.path();
    std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
    StubPath() { ::setenv("PATH", (dir.native() + ":" + old).c_str(), 1); }
    ~StubPath() { ::setenv("PATH", old.c_str(), 1); }
    void program(const std::string& name, const std::string& body) {
        const auto p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
};

std::optional<std::optional<fs::path>> poll_until_done(Pick& pick) {
    for (int i = 0; i < 500; ++i) {
        if (auto r = pick.poll()) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace

TEST(Pick, ReadsTheAnswerOfTheDialogProgram) {
    StubPath stub;
    const auto args = stub.dir / "args";
    // The stub records its arguments and its signal state, then answers after a moment.
    stub.program("zenity", "printf '%s\\n' \"$@\" > " + args.native() +
                               "\ngrep -E '^(SigBlk|SigIgn)' /proc/self/status >> " + args.native() +
                               "\nsleep 0.2\necho /tmp/picked.mid");
    // The program's own signal state, which the child must not inherit.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    DialogSpec spec;
    spec.title = "Open a MIDI file";
    spec.filters = {{"MIDI files", {"*.mid", "*.midi"}}, {"All files", {"*"}}};
    spec = in_folder_of(spec, fs::path("/tmp/x.mid"));
    auto pick = Pick::start(spec);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, old_pipe);
    ASSERT_TRUE(pick.has_value()) << pick.error();
    EXPECT_FALSE(pick->poll().has_value());  // still open: polling does not wait
    auto answer = poll_until_done(*pick);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, fs::path("/tmp/picked.mid"));
    std::ifstream in(args);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("--title=Open a MIDI file\n--file-filter=MIDI files | *.mid *.midi\n--file-filter=All files | *\n"
                       "--filename=/tmp/\n"),
              std::string::npos)
        << all;
    // Neither blocked nor ignored in the child: SIGINT, SIGPIPE, SIGTERM.
    const unsigned long long bits = (1ull << (SIGINT - 1)) | (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1));
    for (const char* field : {"SigBlk:\t", "SigIgn:\t"}) {
        const auto at = all.find(field);
        ASSERT_NE(at, std::string::npos) << all;
        const unsigned long long mask = std::stoull(all.substr(at + 8, 16), nullptr, 16);
        EXPECT_EQ(mask & bits, 0u) << field;
    }
}

TEST(Reveals, RunsTheShowCommandAndDropsFinishedThreads) {
    StubPath stub;
    const auto calls = stub.dir / "calls";
    stub.program("gdbus", "echo \"${11}\" >> " + calls.native());
    Reveals reveals;
    reveals.reveal("/tmp/a.mp4");
    reveals.reveal("/tmp/b.mp4");
    // Finished threads are dropped instead of being kept until the end.
    bool dropped = false;
    for (int i = 0; i < 1000 && !dropped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dropped = reveals.running() == 0;
    }
    EXPECT_TRUE(dropped);
    std::ifstream in(calls);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    for (const char* uri : {"['file:///tmp/a.mp4']\n", "['file:///tmp/b.mp4']\n"})
        EXPECT_NE(all.find(uri), std::string::npos) << all;
}

namespace {

// Destroys `reveals` on a thread of its own and waits at most `limit` for that,
// so a destruction that waits for a route fails the test in seconds instead of
// hanging until ctest's timeout. On such a hang the group of `route` is killed,
// which ends the wait, so the thread can still be joined.
bool goes_within(Reveals reveals, pid_t route, std::chrono::seconds limit) {
    std::promise<void> done;
    auto gone = done.get_future();
    std::thread owner([r = std::move(reveals), &done]() mutable {
        { Reveals going = std::move(r); }
        done.set_value();
    });
    const bool in_time = gone.wait_for(limit) == std::future_status::ready;
    if (!in_time) ::kill(-route, SIGKILL);
    owner.join();
    return in_time;
}

}  // namespace

// The owner goes while a route never returns: it does not wait. A D-Bus call is
// ours alone and goes with its group; xdg-open may be running the file manager
// the user asked for, so it is let go and runs on.
TEST(Reveals, GoingNeverWaitsForAFileManager) {
    struct Case {
        const char* hangs;  // the route that never returns; the ones before it fail
        bool runs_on;
    } cases[] = {{"gdbus", false}, {"dbus-send", false}, {"xdg-open", true}};
    for (const auto& c : cases) {
        StubPath stub;
        const auto pid_file = stub.dir / "pid";
        for (const char* route : {"gdbus", "dbus-send", "xdg-open"})
            stub.program(route, std::string(route) == c.hangs
                                    ? "echo $$ > " + pid_file.native() + ".tmp && mv " + pid_file.native() + ".tmp " +
                                          pid_file.native() + "\nexec sleep 600"
                                    : "exit 1");
        base::file::Fd hung;
        pid_t pid = 0;
        {
            Reveals reveals;
            reveals.reveal("/tmp/a.mp4");
            // The wait only bounds how long a failure takes, on a busy machine.
            for (int i = 0; i < 6000 && pid == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::ifstream(pid_file) >> pid;
            }
            ASSERT_GT(pid, 0) << c.hangs << " never started";
            hung.reset(proctest::pidfd_open(pid));  // not reaped while it hangs: still that process
            ASSERT_TRUE(hung) << c.hangs;
            ASSERT_TRUE(goes_within(std::move(reveals), pid, std::chrono::seconds(10)))
                << "the owner waited for a hung " << c.hangs << " to end";
        }
        pollfd p{hung.get(), POLLIN, 0};
        const bool ended = ::poll(&p, 1, 0) == 1;
        EXPECT_EQ(ended, !c.runs_on) << c.hangs;
        if (c.runs_on) {
            EXPECT_EQ(::getpgid(pid), pid) << "not in a group of its own";
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        } else {
            EXPECT_TRUE(proctest::reaped(hung.get())) << c.hangs;
        }
    }
}

namespace {

// What the signal handler below holds a thread on.
std::atomic<int> hold_until{-1};
std::atomic<bool> held{false};

// Holds the thread it interrupts until `hold_until` turns readable (poll is
// async-signal-safe); bounded, so a test gone wrong still ends.
void hold(int) {
    const int saved = errno;
    held.store(true);
    pollfd p{hold_until.load(), POLLIN, 0};
    (void)::poll(&p, 1, 60000);
    errno = saved;
}

// The program's eventfd descriptors.
std::set<int> eventfds() {
    std::set<int> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == "anon_inode:[eventfd]") out.insert(std::stoi(e.path().filename()));
    }
    return out;
}

// The id of the program's thread named `name`; 0 when there is none.
pid_t thread_named(const std::string& name) {
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(e.path() / "comm"), comm);
        if (comm == name) return static_cast<pid_t>(std::stoi(e.path().filename()));
    }
    return 0;
}

}  // namespace

// A route that ends as the stop comes leads to no other: the next could be
// xdg-open, which would open a file manager after the program has gone. The
// reveal thread is held in a signal handler while its route (dbus-send) is
// killed and the stop is requested, so that its wait sees both at once.
TEST(Reveals, NoRouteStartsAfterAStop) {
    StubPath stub;
    const auto pid_file = stub.dir / "pid";
    stub.program("gdbus", "exit 1");
    stub.program("dbus-send", "echo $$ > " + pid_file.native() + ".tmp && mv " + pid_file.native() + ".tmp " +
                                  pid_file.native() + "\nexec sleep 600");
    stub.program("xdg-open", "exit 0");
    struct sigaction hold_action {}, old_action{};
    hold_action.sa_handler = hold;
    sigemptyset(&hold_action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &hold_action, &old_action), 0);
    struct Restore {
        struct sigaction* old;
        ~Restore() { ::sigaction(SIGUSR1, old, nullptr); }
    } restore{&old_action};
    held = false;
    const auto before = eventfds();
    {
        Reveals reveals;
        reveals.reveal("/tmp/a.mp4");
        pid_t pid = 0;
        for (int i = 0; i < 6000 && pid == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream(pid_file) >> pid;
        }
        ASSERT_GT(pid, 0) << "dbus-send never started";
        // The one eventfd the reveal made is its thread's stop.
        std::vector<int> made;
        for (int fd : eventfds())
            if (!before.contains(fd)) made.push_back(fd);
        ASSERT_EQ(made.size(), 1u);
        hold_until = made[0];
        const pid_t tid = thread_named("reveal");
        ASSERT_GT(tid, 0);
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1), 0);
        for (int i = 0; i < 6000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(held) << "the reveal thread was never held";
        // The thread is held before it reaps dbus-send: still that process.
        base::file::Fd route(proctest::pidfd_open(pid));
        ASSERT_TRUE(route);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        pollfd p{route.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1) << "dbus-send did not end";
    }  // the stop lets the thread go
    // Every route that ran was reaped; an xdg-open started after the stop would
    // have been let go, and so would still be a child of this program.
    const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
    EXPECT_TRUE(left < 0 && errno == ECHILD) << "a route started after the stop";
    if (left >= 0) ::waitpid(-1, nullptr, 0);
}

TEST(Pick, CancelledDialogGivesNoPath) {
    StubPath stub;
    stub.program("zenity", "exit 1");
    DialogSpec spec;
    spec.title = "Save the video as";
    spec.save = true;
    auto pick = Pick::start(spec);
    ASSERT_TRUE(pick.has_value());
    auto answer = poll_until_done(*pick);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
}

TEST(Files, RecentListRemembersOnceMostRecentFirstAndKeepsEight) {
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::string key;
        std::vector<std::string> after;
    } cases[] = {
        {"into an empty list", {}, "/a.mid", {"/a.mid"}},
        {"to the front", {"/a.mid"}, "/b.mid", {"/b.mid", "/a.mid"}},
        {"an entry already there moves to the front, once", {"/a.mid", "/b.mid", "/a.mid"}, "/b.mid",
         {"/b.mid", "/a.mid", "/a.mid"}},
        {"the ninth entry drops out",
         {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}, "/9", {"/9", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
        {"re-opening the last of eight keeps all eight",
         {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}, "/8", {"/8", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
    };
    for (auto& c : cases) {
        auto recent = c.before;
        remember(recent, c.key);
        EXPECT_EQ(recent, c.after) << c.what;
    }
}

TEST(Files, AFileThatIsGoneIsForgottenEverywhereInTheList) {
    const filetest::TempDir tmp{"nivra-recent"};
    const fs::path& dir = tmp.path();
    const fs::path here = dir / "here.mid";
    std::ofstream(here) << "x";
    EXPECT_FALSE(gone(here));
    EXPECT_FALSE(gone(dir));
    EXPECT_TRUE(gone(dir / "missing.mid"));
    EXPECT_TRUE(gone(here / "not-a-folder.mid"));  // unreachable: a file on the way

    std::vector<std::string> recent = {"/x.mid", key(dir / "missing.mid"), "/y.mid", key(dir / "missing.mid")};
    forget(recent, key(dir / "missing.mid"));
    EXPECT_EQ(recent, (std::vector<std::string>{"/x.mid", "/y.mid"}));
    forget(recent, "/not-there.mid");
    EXPECT_EQ(recent.size(), 2u);
}
