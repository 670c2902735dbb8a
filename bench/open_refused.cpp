// How long opening a big file blocks the loop, and how much memory it takes:
// App::open_file, as a drop or the open dialog runs it, on files the program
// refuses. Every measurement runs in a fresh process (its peak memory is its
// own), with the file in the page cache ("warm") and evicted from it ("cold").
//   - 512 MiB that is not MIDI (at the size cap): refused on its first bytes
//   - 600 MiB that is not MIDI (above the cap): refused on its first bytes
//   - 512 MiB that starts with "MThd" and is junk after it: read whole, then refused
// Prints the median and the worst of the runs, with the load average and the
// memory free before and after.
// Usage: bench_open_refused [runs] (default 5; NIVRA_BENCH_SMOKE=1 gives one run on 1 MiB files)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "filetest/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The child: one open, its time and the growth of its peak memory on stdout.
int open_main(const char* path) {
    ::setenv("SPDLOG_LEVEL", "off", 1);
    desktop::log::install();
    desktop::App app;
    const long before = peak_rss_kib();
    const auto t0 = Clock::now();
    const bool opened = app.open_file(path, t0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("%.6f %ld %d\n", ms, peak_rss_kib() - before, opened ? 1 : 0);
    return 0;
}

struct Sample {
    double ms = 0;
    long peak_kib = 0;
};

bool run_child(const char* self, const fs::path& file, Sample& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string p = file.string();
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--open"), const_cast<char*>(p.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (spawned != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    int opened = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text.c_str(), "%lf %ld %d", &out.ms, &out.peak_kib, &opened) == 3 && opened == 0;
}

// Drops the file's pages from the page cache, so the next read goes to the disk.
void evict(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Reads the file once so its pages are in the page cache.
void warm(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
}

// `head`, then a repeating non-zero pattern up to `size` bytes (real blocks, not a sparse file).
bool write_file(const fs::path& file, std::size_t size, const std::string& head) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << head;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (std::size_t done = head.size(); done < size;) {
        const std::size_t n = std::min(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out.flush());
}

void print_state(const char* when) {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    long avail_kib = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        if (key == "MemAvailable:") {
            meminfo >> avail_kib;
            break;
        }
        meminfo.ignore(1 << 10, '\n');
    }
    std::printf("%s: load average %.1f %.1f %.1f, %ld MiB available, %ld cores\n", when, load[0], load[1], load[2],
                avail_kib / 1024, sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !std::strcmp(argv[1], "--open")) return open_main(argv[2]);
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    int runs = smoke ? 1 : 5;
    if (argc > 1 && argv[1][0] != '-') runs = std::max(1, std::atoi(argv[1]));
    const std::size_t mib = std::size_t(1) << 20;
    // The program's cap is 512 MiB: a file of that size, and one above it.
    const std::size_t big = smoke ? mib : 512 * mib;
    const std::size_t bigger = smoke ? 2 * mib : 600 * mib;

    const filetest::TempDir tmp{"nivra-open-refused"};
    const fs::path& dir = tmp.path();
    struct Case {
        const char* name;
        std::size_t size;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"not MIDI", big, "RIFF"},
        {"not MIDI", bigger, "RIFF"},
        {"\"MThd\" then junk", big, "MThd"},
    };
    std::printf("opening refused files through App::open_file, %d run%s each, a fresh process per run\n", runs,
                runs == 1 ? "" : "s");
    print_state("before");
    int status = 0;
    for (const Case& c : cases) {
        const fs::path file = dir / "big.bin";
        if (!write_file(file, c.size, c.head)) {
            std::printf("could not write %zu bytes in %s\n", c.size, dir.c_str());
            status = 1;
            break;
        }
        for (const bool cold : {false, true}) {
            std::vector<Sample> samples;
            for (int r = 0; r < runs; ++r) {
                if (cold) evict(file);
                else warm(file);
                Sample s;
                if (!run_child(argv[0], file, s)) {
                    std::printf("%s: the run failed or the file was opened\n", c.name);
                    status = 1;
                    break;
                }
                samples.push_back(s);
            }
            if (samples.empty()) continue;
            std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
            long peak = 0;
            for (const Sample& s : samples) peak = std::max(peak, s.peak_kib);
            std::printf("%-18s %4.0f MiB, %-4s: blocked median %9.3f ms, worst %9.3f ms; peak memory +%.1f MiB\n",
                        c.name, static_cast<double>(c.size) / static_cast<double>(mib), cold ? "cold" : "warm",
                        samples[samples.size() / 2].ms, samples.back().ms, static_cast<double>(peak) / 1024.0);
        }
        fs::remove(file);
    }
    print_state("after");
    return status;
}
