// The children a program started, which an end at once kills: those and
// their process groups, and no other process, whatever thread starts one.
#include "process/child.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "filetest/temp_dir.hpp"
#include "proctest/pidfd.hpp"

namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLimit{10'000};  // far past what an end that SIGKILL brings takes

// Whether the process behind `pidfd` has ended, waiting at most `ms` for it.
bool ended(int pidfd, int ms) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Its id once the process has written it into `file`.
pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    for (int i = 0; i < 3000 && pid == 0; ++i) {
        std::ifstream(file) >> pid;
        if (pid == 0) std::this_thread::sleep_for(milliseconds(10));
    }
    return pid;
}

}  // namespace

// An end kills the children listed, with what they started in their groups,
// and reaps them; a child the program started without the list and one it
// did not start (forked before, as a shell forks the reader of `2> >(tee
// log)` before it execs the program) run on. Nothing starts after it.
TEST(Children, AnEndKillsTheListedChildrenAndTheirGroupsAndNoOtherProcess) {
    filetest::TempDir tmp{"nivra-children"};
    const fs::path grandchild_file = tmp.path() / "grandchild";
    auto children = std::make_shared<process::Children>();
    auto listed = process::Child::spawn({"sh", "-c", "sleep 60 & echo $! > \"$0\"; wait", grandchild_file.native()},
                                        {}, {}, children);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    auto unlisted = process::Child::spawn({"sleep", "60"});
    ASSERT_TRUE(unlisted.has_value()) << unlisted.error();
    const pid_t forked = ::fork();
    if (forked == 0) {
        ::execlp("sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(forked, 0);
    const pid_t grandchild = read_pid(grandchild_file);
    ASSERT_GT(grandchild, 0);
    // Each watched while its parent still waits for it: the ids are still theirs.
    const base::file::Fd listed_end(proctest::pidfd_open(listed->pid())),
        grandchild_end(proctest::pidfd_open(grandchild)), unlisted_end(proctest::pidfd_open(unlisted->pid())),
        forked_end(proctest::pidfd_open(forked));
    ASSERT_TRUE(listed_end && grandchild_end && unlisted_end && forked_end);
    EXPECT_EQ(children->listed(), std::vector<pid_t>{listed->pid()});

    children->end(kLimit);
    EXPECT_TRUE(proctest::reaped(listed_end.get()));
    EXPECT_TRUE(ended(grandchild_end.get(), static_cast<int>(kLimit.count())));
    EXPECT_FALSE(ended(unlisted_end.get(), 0));
    EXPECT_FALSE(ended(forked_end.get(), 0));
    EXPECT_TRUE(children->listed().empty());
    // The Child whose process the end reaped has nothing left to kill or wait for.
    EXPECT_EQ(listed->kill().status, std::nullopt);
    const auto late = process::Child::spawn({"sleep", "60"}, {}, {}, children);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "the program is ending");
    EXPECT_TRUE(children->listed().empty());

    ::kill(forked, SIGKILL);
    ::waitpid(forked, nullptr, 0);
}

// A child is listed from its start until it is reaped, however that comes
// (or let go, when it runs on after the program): none is listed that a
// later end could mistake for another process with its id.
TEST(Children, AChildIsListedUntilItIsReapedOrLetGo) {
    const struct Case {
        const char* name;
        std::function<void(process::Child&)> end;
    } cases[] = {
        {"waited for after its end",
         [](process::Child& c) {
             ::kill(c.pid(), SIGKILL);
             ASSERT_TRUE(c.wait_after_end().has_value());
         }},
        {"found ended",
         [](process::Child& c) {
             const base::file::Fd end(proctest::pidfd_open(c.pid()));
             ::kill(c.pid(), SIGKILL);
             ASSERT_TRUE(ended(end.get(), static_cast<int>(kLimit.count())));
             ASSERT_TRUE(c.try_wait().has_value());
         }},
        {"killed", [](process::Child& c) { EXPECT_TRUE(c.kill().status.has_value()); }},
        {"let go",
         [](process::Child& c) {
             const pid_t pid = c.release();
             ::kill(pid, SIGKILL);
             ::waitpid(pid, nullptr, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto children = std::make_shared<process::Children>();
        auto child = process::Child::spawn({"sleep", "60"}, {}, {}, children);
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_EQ(children->listed(), std::vector<pid_t>{child->pid()});
        c.end(*child);
        EXPECT_TRUE(children->listed().empty());
    }
    auto children = std::make_shared<process::Children>();
    EXPECT_FALSE(process::Child::spawn({"no-such-program-here"}, {}, {}, children).has_value());
    EXPECT_TRUE(children->listed().empty());
}

// Children started by other threads while an end runs are killed with the
// rest, or never start: after the end none of them runs.
TEST(Children, WhatAnotherThreadStartsDuringAnEndIsKilledOrNeverStarts) {
    auto children = std::make_shared<process::Children>();
    std::atomic<int> started{0};
    std::atomic<bool> ended_all{false};
    std::vector<base::file::Fd> watched[2];
    std::vector<process::Child> kept[2];
    std::vector<std::thread> starters;
    for (int t = 0; t < 2; ++t)
        starters.emplace_back([&, t] {
            while (!ended_all.load()) {
                auto child = process::Child::spawn({"sleep", "60"}, {}, {}, children);
                if (!child) return;  // the end has come
                // Reaped by the end already when it is no longer listed: then gone.
                if (auto end = child->exit_fd()) watched[t].push_back(std::move(*end));
                kept[t].push_back(std::move(*child));
                ++started;
            }
        });
    // Some started first (a spawn that fails ends its thread: then the end comes sooner).
    for (int i = 0; i < 10'000 && started.load() < 6; ++i) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_GE(started.load(), 6) << "the threads could not start their children";
    children->end(kLimit);
    ended_all.store(true);
    for (auto& s : starters) s.join();
    for (const auto& fds : watched)
        for (const auto& fd : fds) EXPECT_TRUE(ended(fd.get(), 0));
    EXPECT_TRUE(children->listed().empty());
}
