// Every wait on what a storage that does not answer can hold for ever (a
// killed child stuck in the kernel, a helper's calls) returns within its bound
// and leaves the thing behind; what can end is still waited for. A helper
// holds nothing of the program's but what it is given, and answers with bytes
// and descriptors.
#include "base/bounded.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <filesystem>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filetest/temp_dir.hpp"
#include "process/child.hpp"
#include "proctest/session_child.hpp"

namespace {

using base::bounded::Channel;
using base::bounded::Helper;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLimit{300};
// How much later than its bound a wait may return on a busy machine before it
// counts as a hang: the verdict is "bounded or not", not a timing. Also how
// long a test waits for what must come.
constexpr milliseconds kHang{5000};

// A pipe whose write end the test holds: a read of the other end waits until
// the test lets it go (closes it), as a call on a frozen storage waits for it.
struct Gate {
    int read_end = -1, write_end = -1;
    Gate() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read_end = fds[0], write_end = fds[1];
    }
    void open() {
        if (write_end >= 0) ::close(std::exchange(write_end, -1));
    }
    ~Gate() {
        open();
        if (read_end >= 0) ::close(read_end);
    }
};

// Waits until `gate` opens: a copy's own write end closed first, or it would wait on itself.
int wait_at(const Gate& gate) {
    ::close(gate.write_end);
    char c;
    return ::read(gate.read_end, &c, 1) == 0 ? 0 : errno;
}

// Whether `fd` turns readable within kHang, and what one read gives then
// (empty at its end).
std::optional<std::string> read_within(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kHang.count())) != 1) return std::nullopt;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A stand-in for a child stuck in the kernel: it waits at `gate`, with every
// signal blocked, and stays in the caller's process group, so that a SIGKILL
// to a group it would lead does not reach it.
pid_t stuck_child(const Gate& gate) {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(wait_at(gate));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

TEST(Bounded, AWaitOnWhatCannotEndReturnsWithinItsBoundAndLeavesIt) {
    struct Held {
        const char* name;
        // Waits on what `gate` holds; whether it was left behind. Once the
        // gate opens, what was left ends, and says so on `ended` (a pipe's
        // write end).
        std::function<bool(const Gate& gate, int ended)> wait;
    } const cases[] = {
        {"a killed child that cannot end (Child::kill's reap)",
         [](const Gate& gate, int) {
             const pid_t pid = stuck_child(gate);
             const auto killed = process::kill_group(pid, kLimit);
             return killed.stuck && !killed.status;
         }},
        {"a helper's calls that the storage holds (Replacement::remove, an end at once's)",
         [](const Gate& gate, int ended) {
             return !base::bounded::call(
                         [&] {
                             const int r = wait_at(gate);
                             return ::write(ended, "x", 1) == 1 ? r : errno;
                         },
                         {gate.read_end, gate.write_end, ended}, kLimit)
                         .has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate, ended;
        ASSERT_GE(gate.read_end, 0);
        const auto start = Clock::now();
        auto waited = std::async(std::launch::async, [&] { return c.wait(gate, ended.write_end); });
        if (waited.wait_for(kLimit + kHang) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting " << (kLimit + kHang).count() << " ms later";
            gate.open();  // so that the wait ends and the test can go on
            waited.wait();
            continue;
        }
        const auto took = Clock::now() - start;
        EXPECT_TRUE(waited.get()) << "not left behind";
        EXPECT_GE(took, kLimit) << "gave up before its bound";
        // What was left ends once let go: a child is reaped here, a helper,
        // which is no child of this process, says so.
        gate.open();
        if (std::string(c.name).starts_with("a killed child")) {
            int status = 0;
            const pid_t left = ::waitpid(-1, &status, 0);
            EXPECT_GT(left, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            ended.open();
            EXPECT_EQ(read_within(ended.read_end), "x") << "the helper left behind never finished";
        }
    }
}

TEST(Bounded, WhatEndsIsWaitedForAndReaped) {
    // A child that SIGKILL ends, and one that had ended already.
    auto sleeper = process::Child::spawn({"sleep", "30"});
    ASSERT_TRUE(sleeper.has_value()) << sleeper.error();
    const auto killed = sleeper->kill();
    EXPECT_FALSE(killed.stuck);
    ASSERT_TRUE(killed.status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*killed.status) && WTERMSIG(*killed.status) == SIGKILL) << *killed.status;
    EXPECT_EQ(sleeper->pid(), -1);

    auto quitter = process::Child::spawn({"sh", "-c", "exit 3"});
    ASSERT_TRUE(quitter.has_value()) << quitter.error();
    const auto ended = base::bounded::reap_within(quitter->release(), milliseconds(10'000));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 3) << *ended;

    // The calls' result comes back: 0, or the first error number.
    EXPECT_EQ(base::bounded::call([] { return ::rmdir("/no/such/folder/here") == 0 ? 0 : errno; }), ENOENT);
    EXPECT_EQ(base::bounded::call([] { return 0; }), 0);

    // Only the descriptors kept reach the calls: one left behind holds none of
    // the program's connections open.
    Gate gate;
    const auto open_there = [&] { return ::fcntl(gate.read_end, F_GETFD) == -1 ? 0 : 1; };
    EXPECT_EQ(base::bounded::call(open_there), 0);
    EXPECT_EQ(base::bounded::call(open_there, {gate.read_end}), 1);
}

// A helper left waiting on its storage holds none of the program's standard
// streams: a pipe that reads the program's output (a script's `$(...)`, a
// `tee`, a supervisor) ends with the program, not with the helper. It goes by
// a name of its own, is no child of the program, and keeps its signals
// blocked (a terminal's SIGINT or a logout's SIGHUP leaves it to finish).
TEST(Helper, HoldsNoStandardStreamOfTheProgramsAndGoesByItsOwnName) {
    Gate gate, output;
    ASSERT_GE(output.read_end, 0);
    // The program's standard output and error are the pipe while the helper starts.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(output.write_end, 1);
    ::dup2(output.write_end, 2);
    Gate reply;
    auto helper = Helper::start(
        [&](const Channel& channel) {
            const pid_t pid = ::getpid();
            channel.reply(&pid, sizeof pid);
            wait_at(gate);
        },
        {gate.read_end, gate.write_end});
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ASSERT_TRUE(helper.has_value()) << helper.error();
    ASSERT_EQ(helper->wait(kHang), Helper::State::Replied);
    pid_t pid = 0;
    const auto answer = helper->reply();
    ASSERT_EQ(answer.data.size(), sizeof pid);
    std::memcpy(&pid, answer.data.data(), sizeof pid);

    // This process's last write end goes: the reader sees the end at once,
    // while the helper still waits.
    output.open();
    EXPECT_EQ(read_within(output.read_end), "") << "the helper holds the program's output open";
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    EXPECT_EQ(comm, base::bounded::kHelperName);
    std::string status, line;
    for (std::ifstream in("/proc/" + std::to_string(pid) + "/status"); std::getline(in, line);) status += line + "\n";
    EXPECT_EQ(status.find("PPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << status;
    const auto blocked_at = status.find("SigBlk:\t");
    ASSERT_NE(blocked_at, std::string::npos) << status;
    const unsigned long long blocked = std::stoull(status.substr(blocked_at + 8, 16), nullptr, 16);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
        EXPECT_TRUE(blocked & (1ull << (sig - 1))) << "signal " << sig << " reaches it: " << status;
    for (const char* fd : {"0", "1", "2"}) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(std::string("/proc/") + std::to_string(pid) + "/fd/" + fd, ec),
                  "/dev/null")
            << fd;
    }
    gate.open();
}

// An answer carries bytes and descriptors, which the program holds from then
// on, locks with them; a helper asked to stop sees it between its steps; one
// whose program stopped listening sees that; one that ends without an answer
// is Ended.
TEST(Helper, AnswersWithDescriptorsAndHearsACancelAndTheProgramsEnd) {
    {
        char name[] = "/tmp/nivra-helper-XXXXXX";
        const int made = ::mkstemp(name);
        ASSERT_GE(made, 0);
        ::close(made);
        auto helper = Helper::start([&](const Channel& channel) {
            const int fd = ::open(name, O_RDWR | O_CLOEXEC);
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            const int locked = ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 1 : 0;
            channel.reply(&locked, sizeof locked, &fd, 1);
            ::close(fd);  // before its end, which the test waits for
        });
        ASSERT_TRUE(helper.has_value());
        ASSERT_EQ(helper->wait(kHang), Helper::State::Replied);
        auto answer = helper->reply();
        ASSERT_EQ(answer.fds.size(), 1u);
        EXPECT_EQ(answer.data.size(), sizeof(int));
        EXPECT_EQ(::fcntl(answer.fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // Once the helper has ended (its end of the channel with it), its lock
        // lives on with the description held here.
        char rest;
        ASSERT_EQ(read_within(helper->fd()), "");
        EXPECT_EQ(::recv(helper->fd(), &rest, 1, MSG_DONTWAIT), 0);
        const int probe = ::open(name, O_RDWR | O_CLOEXEC);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        EXPECT_NE(::fcntl(probe, F_OFD_SETLK, &l), 0) << "the lock went with the helper";
        answer.fds.clear();
        EXPECT_EQ(::fcntl(probe, F_OFD_SETLK, &l), 0);
        ::close(probe);
        ::unlink(name);
    }
    {
        auto helper = Helper::start([](const Channel& channel) {
            while (!channel.cancelled()) ::usleep(1000);
            const char said = 'c';
            channel.reply(&said, 1);
        });
        ASSERT_TRUE(helper.has_value());
        EXPECT_EQ(helper->poll(), Helper::State::Working);
        helper->cancel();
        ASSERT_EQ(helper->wait(kHang), Helper::State::Replied);
        EXPECT_EQ(helper->reply().data.size(), 1u);
    }
    {
        Gate seen;
        {
            auto helper = Helper::start(
                [&](const Channel& channel) {
                    while (!channel.gone()) ::usleep(1000);
                    [[maybe_unused]] auto n = ::write(seen.write_end, channel.reply("x", 1) ? "r" : "g", 1);
                },
                {seen.write_end});
            ASSERT_TRUE(helper.has_value());
        }  // dropped: the helper is left to itself
        ::close(std::exchange(seen.write_end, -1));
        EXPECT_EQ(read_within(seen.read_end), "g");
    }
    {
        auto helper = Helper::start([](const Channel&) {});
        ASSERT_TRUE(helper.has_value());
        EXPECT_EQ(helper->wait(kHang), Helper::State::Ended);
    }
}

// On a FUSE share whose daemon has stopped answering, every close of a file
// waits for it: the kernel sends the daemon a flush. A helper starts, and is
// waited for within its bound, and a program starts within the exec's bound,
// while the program holds a file there: nothing the program waits for without
// a bound closes a descriptor of its own. sshfs stands for the share, served
// by the SFTP server program through its ssh command (no ssh, no keys);
// stopping sshfs stands for a daemon that hangs. (bindfs would not do: it
// refuses the first flush, and the kernel sends it none after that.)
TEST(Helper, HelpersAndProgramsStartWhileTheProgramHoldsAFileOnAShareThatStoppedAnswering) {
    if (::geteuid() != 0) GTEST_SKIP() << "a FUSE mount needs root here";
    if (std::system("command -v sshfs > /dev/null 2>&1") != 0 || ::access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "no sshfs or no /dev/fuse";
    const char* server = nullptr;
    for (const char* p : {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server", "/usr/libexec/sftp-server"})
        if (::access(p, X_OK) == 0) server = p;
    if (server == nullptr) GTEST_SKIP() << "no SFTP server program (openssh-sftp-server)";
    filetest::TempDir tmp{"nivra-helper-share"};
    const auto source = tmp.path() / "source", mount = tmp.path() / "mount";
    std::filesystem::create_directory(source);
    std::filesystem::create_directory(mount);
    const auto command = tmp.file("ssh", std::string("#!/bin/sh\nexec ") + server + "\n");
    std::filesystem::permissions(command, std::filesystem::perms::owner_all);
    auto daemon = proctest::SessionChild::spawn(
        {"sshfs", "-f", "-o", "ssh_command=" + command.native(), "localhost:" + source.native(), mount.native()});
    ASSERT_GT(daemon.pid(), 0) << "sshfs did not start";
    const auto mounted = [&] {
        struct stat above {}, at {};
        return ::stat(tmp.path().c_str(), &above) == 0 && ::stat(mount.c_str(), &at) == 0 && at.st_dev != above.st_dev;
    };
    for (const auto until = Clock::now() + kHang; !mounted() && Clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(10));
    if (!mounted()) GTEST_SKIP() << "sshfs could not mount here";
    const int held = ::open((mount / "video").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // What the program starts while it holds the file: a helper, and a
    // program (an encoder, a file dialog), whose exec closes the file; and,
    // first, a close of the file itself, which must wait.
    const struct {
        const char* name;
        std::function<void()> start;
        bool waits;
    } cases[] = {
        {"a close of the file", [&] { ::close(::dup(held)); }, true},
        {"a helper",
         [] {
             auto helper = Helper::start([](const Channel& channel) {
                 const int done = 0;
                 channel.reply(&done, sizeof done);
             });
             if (helper) helper->wait(kLimit);
         },
         false},
        {"a program", [] { auto child = process::Child::spawn({"true"}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every thread of sshfs stopped: a call made on its file system from then on waits.
        ASSERT_TRUE(daemon.stop(kHang)) << "sshfs did not stop";
        auto started = std::async(std::launch::async, c.start);
        // A close that waits is looked at for the exec's bound: what does not
        // wait returns within it, and is given more on a busy machine.
        const auto look = c.waits ? process::kExecWait : process::kExecWait + kHang;
        const bool returned = started.wait_for(look) == std::future_status::ready;
        daemon.resume();  // so that what waits goes on, and the test can end
        EXPECT_EQ(returned, !c.waits) << (c.waits ? "the close did not wait for the stopped share"
                                                  : "starting it waited for the share");
        started.wait();
    }
    ::close(held);
    if (std::system(("fusermount3 -u '" + mount.native() + "' 2> /dev/null || umount -l '" + mount.native() + "'")
                        .c_str()) != 0)
        ADD_FAILURE() << "could not unmount " << mount;
    EXPECT_TRUE(daemon.ended_within(kHang).has_value()) << "sshfs did not end once unmounted";
}

// A stand-in for nivra-hold, which keeps to its protocol: a byte on its
// standard input, or its end, lets go (descriptor 3 closed, then its end).
std::filesystem::path holder_script(const std::filesystem::path& folder) {
    const auto path = folder / "holder";
    std::ofstream(path) << "#!/bin/sh\n/usr/bin/head -c 1 > /dev/null\nexec 3>&-\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Whether `fd` turns POLLHUP (its peer gone) within kHang.
bool hung_up_within(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, static_cast<int>(kHang.count())) == 1 && (p.revents & POLLHUP) != 0;
}

// A file held apart: the holder keeps the file and its lock once the caller
// has closed its own descriptor, until every copy of its channel is closed,
// or a byte on one copy lets it go while others are still open (let_go,
// which returns once it has ended, its file closed).
TEST(HoldOpen, KeepsAFileAndItsLockUntilLetGo) {
    filetest::TempDir tmp{"nivra-hold-open"};
    const auto path = tmp.file("video", "");
    const auto holder_program = holder_script(tmp.path());
    const auto lockable = [&] {
        base::file::Fd probe(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        return ::fcntl(probe.get(), F_OFD_SETLK, &l) == 0;
    };
    const auto held = [&] {
        base::file::Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(file.get(), F_OFD_SETLK, &l), 0);
        base::file::Fd holder(base::bounded::hold_open(holder_program.c_str(), file.get()));
        EXPECT_TRUE(holder);
        EXPECT_EQ(::fcntl(holder.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        file.reset();
        EXPECT_FALSE(lockable()) << "the lock went with the caller's descriptor";
        return holder;
    };
    {
        SCOPED_TRACE("every copy of its channel closed");
        base::file::Fd holder = held();
        base::file::Fd copy(::fcntl(holder.get(), F_DUPFD_CLOEXEC, 0));
        holder.reset();
        EXPECT_FALSE(lockable()) << "the holder let go while a copy of its channel was open";
        copy.reset();
        bool freed = false;
        for (const auto until = Clock::now() + kHang; !(freed = lockable()) && Clock::now() < until;)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_TRUE(freed) << "the holder kept the file after it was let go";
    }
    {
        SCOPED_TRACE("let go by a byte while another copy is open");
        base::file::Fd holder = held();
        base::file::Fd copy(::fcntl(holder.get(), F_DUPFD_CLOEXEC, 0));
        auto let_go = std::async(std::launch::async, [&] { base::bounded::let_go(copy.get()); });
        ASSERT_EQ(let_go.wait_for(kHang), std::future_status::ready) << "let_go still waits for the holder";
        EXPECT_TRUE(lockable()) << "let_go returned while the holder still held the file";
        EXPECT_TRUE(hung_up_within(holder.get()));
    }
}

// A holder that cannot hold the file, whether its exec failed or something
// before the exec did, is reported as such (-1, with why in errno): nothing
// holds the file then, and the caller holds it itself.
TEST(HoldOpen, AHolderThatFailsBeforeItRunsIsReported) {
    filetest::TempDir tmp{"nivra-hold-open"};
    const auto path = tmp.file("video", "");
    const auto holder_program = holder_script(tmp.path());
    const struct {
        const char* name;
        std::string program;
        // Set up in a process of its own: what the holder's start runs out of.
        int descriptors;  // RLIMIT_NOFILE, or 0 to leave it
        int error;
    } cases[] = {
        {"no such program", "/no/such/holder", 0, ENOENT},
        {"no program to run", tmp.path().native(), 0, EACCES},
        // The holder's start moves its descriptors past 10 before it places them.
        {"no descriptor left before the exec", holder_program.native(), 10, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child of its own, so that its limits and descriptors are its
        // own; it says what hold_open returned and errno.
        Gate said;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // 3 and 4 taken, the rest free.
            const int report = 3;
            ::dup2(said.write_end, report);
            ::close_range(4, ~0u, 0);
            const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (c.descriptors > 0) {
                const rlimit limit{static_cast<rlim_t>(c.descriptors), static_cast<rlim_t>(c.descriptors)};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            const int held = base::bounded::hold_open(c.program.c_str(), file);
            const int result[2] = {held, held < 0 ? errno : 0};
            ::_exit(::write(report, result, sizeof result) == sizeof result ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        ::close(std::exchange(said.write_end, -1));
        int result[2] = {0, 0};
        EXPECT_EQ(::read(said.read_end, result, sizeof result), static_cast<ssize_t>(sizeof result));
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(result[0], -1) << "a holder that never ran taken for one that holds the file";
        EXPECT_EQ(result[1], c.error) << std::strerror(result[1]);
    }
}

// An answer whose descriptors did not all come (more than a reply carries)
// is a broken answer: the helper counts as ended, and what came is closed.
TEST(Helper, AnAnswerCutShortIsBrokenAndWhatCameIsClosed) {
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto before = open_descriptors();
    auto helper = Helper::start([](const Channel&) {
        // The channel is the one socket the helper keeps.
        int channel = -1;
        for (int fd = 3; fd < 64 && channel < 0; ++fd)
            if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) channel = fd;
        int fds[base::bounded::kReplyFds + 1];
        for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        char byte = 'r';
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
        [[maybe_unused]] const auto sent = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
    });
    ASSERT_TRUE(helper.has_value());
    EXPECT_EQ(helper->wait(kHang), Helper::State::Ended);
    EXPECT_TRUE(helper->reply().fds.empty());
    EXPECT_EQ(open_descriptors(), before + 1) << "descriptors of the broken answer stay open";  // the channel
}

}  // namespace
