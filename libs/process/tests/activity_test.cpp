// What a process group has done: /proc's texts read from fixed samples, a
// group summed from a /proc of the test's own, and the real /proc for a group
// whose work is done by a child it reaps.
#include "process/child.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "filetest/temp_dir.hpp"

namespace fs = std::filesystem;
using process::Activity;
using process::ProcessStat;

TEST(Activity, ReadsAProcessStatLine) {
    const struct Case {
        const char* name;
        std::string text;
        std::optional<ProcessStat> stat;
    } cases[] = {
        {"a running process",
         "3097 (ffmpeg) R 3095 3095 14876 0 -1 4194304 98 0 0 0 250 30 7 3 20 0 1 0 137850 3133440 365",
         ProcessStat{'R', 3095, 290}},
        {"blocked in the kernel", "12 (x) D 1 40 40 0 -1 0 0 0 0 0 1 2 0 0 20 0", ProcessStat{'D', 40, 3}},
        {"a zombie keeps its times", "12 (x) Z 1 40 40 0 -1 0 0 0 0 0 5 5 0 0 20 0", ProcessStat{'Z', 40, 10}},
        {"a name with spaces and brackets", "77 (a) (b c) S 1 77 77 0 -1 0 0 0 0 0 1 1 1 1 20 0",
         ProcessStat{'S', 77, 4}},
        {"a name that looks like fields", "9 (S 1 2 3) S 1 9 9 0 -1 0 0 0 0 0 4 0 0 0", ProcessStat{'S', 9, 4}},
        {"cut before the children's times", "12 (x) S 1 40 40 0 -1 0 0 0 0 0 1 2 3", std::nullopt},
        {"a field that is no number", "12 (x) S 1 40 40 0 -1 0 0 0 0 0 1 2x 3 4 20", std::nullopt},
        {"a state of two letters", "12 (x) SS 1 40 40 0 -1 0 0 0 0 0 1 2 3 4 20", std::nullopt},
        {"no name", "12 x S 1 40 40 0 -1 0 0 0 0 0 1 2 3 4 20", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(process::parse_stat(c.text), c.stat) << c.name;
}

TEST(Activity, ReadsTheBytesOfAnIoText) {
    const struct Case {
        const char* name;
        std::string text;
        std::uint64_t bytes;
    } cases[] = {
        {"whole", "rchar: 100\nwchar: 50\nsyscr: 3\nsyscw: 2\nread_bytes: 4096\nwrite_bytes: 8192\n", 150},
        {"no end of line", "wchar: 7\nrchar: 8", 15},
        {"a value that is no number", "rchar: x\nwchar: 7\n", 7},
        {"hidden (empty)", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(process::parse_io(c.text), c.bytes) << c.name;
}

// A group's work is every one of its processes' (with what they reaped), a
// process running or blocked in the kernel is at work, and other groups count
// for nothing.
TEST(Activity, SumsEveryProcessOfTheGroup) {
    filetest::TempDir tmp{"nivra-proc"};
    const fs::path proc = tmp.path();
    const auto add = [&](const std::string& pid, const std::string& stat, const std::string& io = "") {
        fs::create_directories(proc / pid);
        std::ofstream(proc / pid / "stat") << stat;
        if (!io.empty()) std::ofstream(proc / pid / "io") << io;
    };
    // Group 100: a wrapper that waits, its encoder waiting for its input, one
    // blocked on a slow disk, one ended but not reaped yet (no io any more).
    // Group 200: one running. Group 400: all asleep.
    add("100", "100 (sh) S 1 100 100 0 -1 0 0 0 0 0 1 1 40 2 20", "rchar: 10\nwchar: 0\n");
    add("101", "101 (ffmpeg) S 100 100 100 0 -1 0 0 0 0 0 300 20 0 0 20", "rchar: 5000\nwchar: 700\n");
    add("102", "102 (ffmpeg) D 100 100 100 0 -1 0 0 0 0 0 7 0 0 0 20", "rchar: 1\nwchar: 1\n");
    add("103", "103 (helper) Z 100 100 100 0 -1 0 0 0 0 0 3 0 0 0 20");
    add("200", "200 (other) R 1 200 200 0 -1 0 0 0 0 0 900 0 0 0 20", "rchar: 99\nwchar: 99\n");
    add("400", "400 (sh) S 1 400 400 0 -1 0 0 0 0 0 5 0 0 0 20");
    add("401", "401 (sleep) S 400 400 400 0 -1 0 0 0 0 0 0 1 0 0 20");
    // What is not a process of any group.
    add("201", "garbage");
    add("self", "100 (sh) S 1 100 100 0 -1 0 0 0 0 0 1000 0 0 0 20");
    const struct Case {
        pid_t group;
        std::optional<Activity> activity;
    } cases[] = {
        {100, Activity{1 + 1 + 40 + 2 + 320 + 7 + 3, 10 + 5700 + 2, true, 3}},
        {200, Activity{900, 198, true, 1}},
        {300, std::nullopt},
        {400, Activity{6, 0, false, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(process::activity(c.group, proc), c.activity) << c.group;
    EXPECT_FALSE(process::activity(100, proc / "missing").has_value());
}

// A process is at work while any of its threads is, and runs while any of its
// threads does: an encoder's main thread waits while its encoding threads
// run or write, and a main thread that has ended leaves its others running.
TEST(Activity, ReadsTheStateOfEveryThread) {
    filetest::TempDir tmp{"nivra-proc"};
    const fs::path proc = tmp.path();
    const auto stat = [](pid_t id, char state, pid_t group) {
        return std::to_string(id) + " (ffmpeg) " + state + " 1 " + std::to_string(group) + " 1 0 -1 0 0 0 0 0 5 0 0 0 20";
    };
    // Each group is one process: its own state, then its threads' states (none: a /proc that lists no threads).
    const struct Case {
        const char* name;
        pid_t group;
        char state;
        std::string threads;
        bool busy;
        std::uint32_t alive;
    } cases[] = {
        {"a thread running while the main one waits", 500, 'S', "SRS", true, 1},
        {"a thread blocked in the kernel while the main one waits", 510, 'S', "SD", true, 1},
        {"every thread waiting", 520, 'S', "SSS", false, 1},
        {"the main thread ended, another waits", 530, 'Z', "ZS", false, 1},
        {"the main thread ended, another runs", 540, 'Z', "ZR", true, 1},
        {"ended, not reaped", 550, 'Z', "Z", false, 0},
        {"no thread listed: the process's own state", 560, 'R', "", true, 1},
        {"no thread listed, ended", 570, 'Z', "", false, 0},
    };
    for (const auto& c : cases) {
        const fs::path at = proc / std::to_string(c.group);
        fs::create_directories(at);
        std::ofstream(at / "stat") << stat(c.group, c.state, c.group);
        for (std::size_t i = 0; i < c.threads.size(); ++i) {
            const pid_t tid = c.group + static_cast<pid_t>(i);
            fs::create_directories(at / "task" / std::to_string(tid));
            std::ofstream(at / "task" / std::to_string(tid) / "stat") << stat(tid, c.threads[i], c.group);
        }
    }
    for (const auto& c : cases) EXPECT_EQ(process::activity(c.group, proc), (Activity{5, 0, c.busy, c.alive})) << c.name;
}

// A sample in which a figure moved shows work, and so does one in which a
// process of the group is busy (running, or blocked in the kernel), though
// nothing moved.
TEST(Activity, WorkIsAFigureThatMovedOrAProcessBlockedInTheKernel) {
    const Activity before{100, 5000, false};
    const struct Case {
        const char* name;
        Activity now;
        bool worked;
    } cases[] = {
        {"nothing moved", {100, 5000, false}, false},
        {"CPU time", {101, 5000, false}, true},
        {"bytes", {100, 5001, false}, true},
        {"running, or blocked on a slow disk", {100, 5000, true}, true},
        {"a process gone without its share", {90, 5000, false}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.now.worked_since(before), c.worked) << c.name;
    EXPECT_TRUE((Activity{100, 5000, true}).worked_since(Activity{100, 5000, true}));  // still busy
}

// A child that worked and was reaped leaves its time with its parent: the
// group's figure does not drop when the work's process ends.
TEST(Activity, AReapedChildsWorkStaysWithTheGroup) {
    filetest::TempDir tmp{"nivra-proc"};
    const fs::path ticks = tmp.path() / "ticks", reaped = tmp.path() / "reaped";
    // The child works until the clock ticks it is charged (what its parent
    // gets at the reap) reach 30, notes them, and ends; its parent notes once
    // it has reaped it, then waits. (The precise CPU clock runs ahead of the
    // ticks on a busy machine: 0.3 s of it was charged as 28 ticks.)
    const std::string spin =
        "import os\ntck = os.sysconf('SC_CLK_TCK')\n"
        "def used():\n    t = os.times()\n    return round((t.user + t.system) * tck)\n"
        "while used() < 30: pass\nopen('" + ticks.native() + "', 'w').write(str(used()))\n";
    auto group = process::Child::spawn(
        {"/bin/sh", "-c", "/usr/bin/python3 -c \"$0\"; : > '" + reaped.native() + "'; exec sleep 60", spin});
    ASSERT_TRUE(group.has_value()) << group.error();
    for (int i = 0; i < 6000 && !fs::exists(reaped); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(reaped));
    std::uint64_t used = 0;
    std::ifstream(ticks) >> used;
    ASSERT_GE(used, 30u);  // ticks of its own
    const auto now = process::activity(group->pid());
    ASSERT_TRUE(now.has_value());
    EXPECT_GE(now->cpu_ticks, used);
}
