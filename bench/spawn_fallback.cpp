// How long process::Child::spawn takes, up to its child's exec, where the
// kernel marks a range of descriptors close-on-exec at once (close_range's
// CLOSE_RANGE_CLOEXEC, Linux 5.11 on) and where it cannot (close_range
// refused by a seccomp filter, as an older kernel refuses it), at a raised
// open-file limit (systemd gives its services 2^20) with a descriptor held at
// the limit's top. Each spawn runs `true` and is reaped before the next.
// Prints the median and the worst of each path, with the load average.
//
//   bench_spawn_fallback [runs [limit]]        defaults 10, 1048576
//   NIVRA_BENCH_SMOKE=1 bench_spawn_fallback   2 runs at the limit as it is
// Raising the hard limit takes root; without it the limit goes as far as the
// hard one. Arguments that start with "-" (a benchmark runner's flags) are ignored.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "process/child.hpp"
#include "proctest/close_range.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "spawn_fallback: %s\n", what.c_str());
    std::exit(1);
}

struct Figures {
    double median_ms = 0, worst_ms = 0;
};

Figures time_spawns(int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        auto child = process::Child::spawn({"true"});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!child) die("spawn: " + child.error());
        if (!child->wait_after_end()) die("wait: " + std::string(std::strerror(errno)));
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

void report(const char* path, const Figures& f) {
    std::printf("%-40s median %9.3f ms, worst %9.3f ms\n", path, f.median_ms, f.worst_ms);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    std::vector<unsigned long long> given;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') given.push_back(std::strtoull(argv[i], nullptr, 10));
    const int runs = smoke ? 2 : static_cast<int>(std::max(1ull, given.size() > 0 ? given[0] : 10));
    const rlim_t want = smoke ? 0 : static_cast<rlim_t>(given.size() > 1 ? given[1] : 1u << 20);

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (want != 0) {
        if (const rlimit raised{want, want}; ::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            std::printf("cannot raise the hard open-file limit to %llu (%s): the soft one goes to the hard one\n",
                        static_cast<unsigned long long>(want), std::strerror(errno));
            const rlimit soft{std::min(want, limit.rlim_max), limit.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &soft);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Held at the top: the table the fork copies is as large as the limit lets it be.
    const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX) - 1);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup3(null, top, O_CLOEXEC) != top) die("no descriptor at " + std::to_string(top));

    std::printf("open-file limit %llu, a descriptor held at %d, %d spawns of `true` per path, load average %s\n",
                static_cast<unsigned long long>(limit.rlim_cur), top, runs, load_average().c_str());
    report("close_range:", time_spawns(runs));
    if (!proctest::refuse_close_range(EINVAL)) {
        std::printf("no fallback figures: close_range cannot be refused here (%s)\n", std::strerror(errno));
        return 0;
    }
    report("without CLOSE_RANGE_CLOEXEC (fallback):", time_spawns(runs));
    return 0;
}
