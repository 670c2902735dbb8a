// Benchmark of MIDI file reading and timeline queries on large synthetic files.
//
// Workload: type-1 files written to disk first, 16 tracks of one channel
// each, keys spread over 21..108, note lengths 0.05..0.55 s, about 120 notes
// per second overall, 480 ticks per quarter at 120 bpm; 1 M and 10 M notes.
// Variants: none, one 60 s note, one note left open to the end of the file,
// one pedal held over the whole file.
//
// Reports (a) parse throughput, (b) parse + Timeline::from_file wall time and
// peak RSS of a fresh process, (c) per-query cost of overlapping (5 s window),
// active_at, sounding_at and pedal_down_at on a 60 fps sweep and at random
// positions.
//
// A load's time depends on the state of the memory it gets: memory the kernel
// hands out fresh costs page faults and zeroing, memory another process freed
// a moment earlier comes back faster, memory already touched costs nothing.
// So (b) runs three ways and prints, with each, the minor page faults, user
// and system time and the load average:
//   cold     a fresh process after a pause of 5 s (none in the smoke run)
//   warm     a fresh process right after the cold one freed its memory
//   compute  a second load in one process whose allocator keeps what the first
//            load freed, so nothing is faulted in: the computing alone
//
//   bench_midi_timeline                 full run (several minutes, ~2 GB of disk in $TMPDIR)
//   NIVRA_BENCH_SMOKE=1 bench_midi_timeline   tiny sizes, finishes in seconds
//   bench_midi_timeline --notes N       one size only
//   bench_midi_timeline --loads-only    (a) and (b) only, no queries
//   bench_midi_timeline --compare       instead of timing: checks that the fast
//                                       paths give exactly what the plain ones give
//   bench_midi_timeline --load FILE     (internal) one fresh-process measurement
//   bench_midi_timeline --compute FILE  (internal) the compute-alone measurement
#include <malloc.h>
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
#include <limits>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "midi_input/file.hpp"
#include "timeline/timeline.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

enum class Variant { None, LongNote, OpenToEnd, PedalHeld };
const char* variant_name(Variant v) {
    switch (v) {
        case Variant::None: return "none";
        case Variant::LongNote: return "one 60 s note";
        case Variant::OpenToEnd: return "note open to end";
        case Variant::PedalHeld: return "pedal held throughout";
    }
    return "";
}

constexpr int kTracks = 16;
constexpr std::uint32_t kTicksPerSecond = 960;  // 480 per quarter at 120 bpm

struct TrackEvent {
    std::uint32_t tick;
    std::uint8_t status, a, b;
};

void put_vlq(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t buf[5];
    int n = 0;
    do {
        buf[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n-- > 0) out.push_back(static_cast<std::uint8_t>(buf[n] | (n ? 0x80 : 0)));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Writes the synthetic file and returns its size in bytes.
std::size_t write_file(const std::filesystem::path& path, std::size_t notes, Variant variant) {
    std::mt19937_64 rng(42);
    const double per_track_rate = 120.0 / kTracks;
    std::exponential_distribution<double> gap(per_track_rate);
    std::uniform_real_distribution<double> length(0.05, 0.55);
    std::uniform_int_distribution<int> key(21, 108);

    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint8_t> header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, kTracks, 0x01, 0xE0};
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::size_t total = header.size();

    const std::size_t per_track = notes / kTracks;
    const double file_seconds = static_cast<double>(per_track) / per_track_rate;
    std::vector<TrackEvent> events;
    std::vector<std::uint8_t> body;
    for (int t = 0; t < kTracks; ++t) {
        events.clear();
        events.reserve(per_track * 2 + 4);
        const auto ch = static_cast<std::uint8_t>(t);
        double now = 0.0;
        for (std::size_t i = 0; i < per_track; ++i) {
            now += gap(rng);
            const auto k = static_cast<std::uint8_t>(key(rng));
            const auto on = static_cast<std::uint32_t>(now * kTicksPerSecond);
            const auto off = static_cast<std::uint32_t>((now + length(rng)) * kTicksPerSecond);
            events.push_back({on, static_cast<std::uint8_t>(0x90 | ch), k, 80});
            events.push_back({off, static_cast<std::uint8_t>(0x90 | ch), k, 0});
        }
        if (t == 0) {
            const auto mid = static_cast<std::uint32_t>(file_seconds / 2 * kTicksPerSecond);
            if (variant == Variant::LongNote) {
                events.push_back({mid, 0x90, 10, 90});
                events.push_back({mid + 60 * kTicksPerSecond, 0x90, 10, 0});
            } else if (variant == Variant::OpenToEnd) {
                events.push_back({kTicksPerSecond, 0x90, 10, 90});  // never released
            } else if (variant == Variant::PedalHeld) {
                events.push_back({0, 0xB0, 64, 127});
                events.push_back({static_cast<std::uint32_t>(file_seconds * kTicksPerSecond), 0xB0, 64, 0});
            }
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const TrackEvent& a, const TrackEvent& b) { return a.tick < b.tick; });
        body.clear();
        body.reserve(events.size() * 4 + 8);
        std::uint32_t prev = 0;
        std::uint8_t running = 0;
        for (const TrackEvent& e : events) {
            put_vlq(body, e.tick - prev);
            prev = e.tick;
            if (e.status != running) body.push_back(e.status);
            running = e.status;
            body.push_back(e.a);
            body.push_back(e.b);
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        std::vector<std::uint8_t> chunk = {'M', 'T', 'r', 'k'};
        put32(chunk, static_cast<std::uint32_t>(body.size()));
        out.write(reinterpret_cast<const char*>(chunk.data()), 8);
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        total += 8 + body.size();
    }
    return total;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct Usage {
    long minor_faults;
    double user_s, system_s;
};

Usage usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {ru.ru_minflt, secs(ru.ru_utime), secs(ru.ru_stime)};
}

// Reads, parses and builds once, and prints the figures of that load with the
// memory state it ran in.
bool load_once(const char* path, const char* state) {
    const Usage u0 = usage();
    const auto t0 = Clock::now();
    std::vector<std::uint8_t> bytes = read_all(path);
    const double read_s = seconds_since(t0);
    const auto t1 = Clock::now();
    auto file = midi_input::file::parse(bytes);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().message().c_str());
        return false;
    }
    const double parse_s = seconds_since(t1);
    const auto t2 = Clock::now();
    const auto tl = timeline::Timeline::from_file(*file);
    const double build_s = seconds_since(t2);
    const Usage u1 = usage();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("    (b) %-7s parse %.3f s + from_file %.3f s = %.3f s (file read %.3f s) | peak RSS %.0f MB | "
                "%ld minor faults, user %.2f s, sys %.2f s | load %.1f | %zu notes\n",
                state, parse_s, build_s, parse_s + build_s, read_s, peak_rss_mb(), u1.minor_faults - u0.minor_faults,
                u1.user_s - u0.user_s, u1.system_s - u0.system_s, load[0], tl.notes().size());
    return true;
}

// A fresh process: whatever the kernel hands out.
int load_main(const char* path, const char* state) { return load_once(path, state) ? 0 : 1; }

// The computing alone: the allocator keeps everything in its heap and never
// gives it back, so the second load reuses the pages the first one touched.
int compute_main(const char* path) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    {
        auto file = midi_input::file::parse(read_all(path));
        if (!file) return 1;
        (void)timeline::Timeline::from_file(*file);
    }
    return load_once(path, "compute") ? 0 : 1;
}

void fresh_process(const char* self, const char* mode, const char* state, const std::filesystem::path& file) {
    std::fflush(stdout);
    const std::string p = file.string();
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), const_cast<char*>(p.c_str()),
                    const_cast<char*>(state), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) {
        std::printf("    (b) could not start a fresh process\n");
        return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// The three memory states of (b), in this order.
void loads(const char* self, const std::filesystem::path& file, bool smoke) {
    if (!smoke) std::this_thread::sleep_for(std::chrono::seconds(5));
    fresh_process(self, "--load", "cold", file);
    fresh_process(self, "--load", "warm", file);
    fresh_process(self, "--compute", "compute", file);
}

// The fast paths against the plain ones: the reader's inline decoding against
// the full decoder, and from_file against pushing every event and closing.
bool compare(const std::vector<std::uint8_t>& bytes) {
    using midi_input::file::detail::Decode;
    const auto fast = midi_input::file::detail::parse(bytes, Decode::Fast);
    const auto full = midi_input::file::detail::parse(bytes, Decode::Full);
    if (!fast || !full) {
        std::printf("    compare: the file did not parse\n");
        return false;
    }
    const bool same_file = fast->events == full->events && fast->tempo == full->tempo &&
                           fast->signatures == full->signatures && fast->duration == full->duration &&
                           fast->tracks == full->tracks && fast->format == full->format;
    std::printf("    compare: fast and full decoding %s (%zu events)\n", same_file ? "identical" : "DIFFER",
                fast->events.size());
    const auto built = timeline::Timeline::from_file(*fast);
    timeline::Timeline pushed;
    for (const auto& e : fast->events) pushed.push(e);
    pushed.close(fast->duration);
    const bool same_timeline = built.notes() == pushed.notes() && built.pedals() == pushed.pedals() &&
                               built.end() == pushed.end() && built.longest_note() == pushed.longest_note() &&
                               built.longest_pedal() == pushed.longest_pedal() && built.open_notes().empty() &&
                               built.open_pedals().empty();
    std::printf("    compare: from_file and push + close %s (%zu notes)\n", same_timeline ? "identical" : "DIFFER",
                built.notes().size());
    return same_file && same_timeline;
}

// Best of three passes over the query times (the machine may be shared).
template <class F>
double per_call_ns(const std::vector<double>& times, F&& f, std::size_t& outputs) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        std::size_t n = 0;
        const auto t0 = Clock::now();
        for (double t : times) n += f(t);
        best = std::min(best, seconds_since(t0));
        outputs = n;
    }
    return best * 1e9 / static_cast<double>(times.size());
}

struct QueryFigures {
    double overlapping, active, sounding, pedal;
    double out_overlapping, out_active, out_sounding;
};

QueryFigures measure(const timeline::Timeline& tl, const std::vector<double>& times,
                     const std::vector<double>& sounding_times) {
    QueryFigures q{};
    std::size_t n_over = 0, n_act = 0, n_sound = 0, n_ped = 0;
    q.overlapping = per_call_ns(times, [&](double t) {
        std::size_t n = 0;
        for (const auto& note : tl.overlapping(t, t + 5.0)) n += note.key != 255;
        return n;
    }, n_over);
    q.active = per_call_ns(times, [&](double t) {
        std::size_t n = 0;
        for (const auto& note : tl.active_at(t)) n += note.key != 255;
        return n;
    }, n_act);
    q.sounding = per_call_ns(sounding_times, [&](double t) {
        std::size_t n = 0;
        for (const auto& note : tl.sounding_at(t)) n += note.key != 255;
        return n;
    }, n_sound);
    q.pedal = per_call_ns(times, [&](double t) { return static_cast<std::size_t>(tl.pedal_down_at(t)); }, n_ped);
    q.out_overlapping = static_cast<double>(n_over) / static_cast<double>(times.size());
    q.out_active = static_cast<double>(n_act) / static_cast<double>(times.size());
    q.out_sounding = static_cast<double>(n_sound) / static_cast<double>(sounding_times.size());
    return q;
}

void print_queries(const char* label, const QueryFigures& q) {
    std::printf("    (c) %-7s overlapping %8.0f ns (%6.0f notes) | active_at %7.0f ns (%4.1f) | sounding_at %10.0f ns "
                "(%9.0f) | pedal_down_at %5.0f ns\n",
                label, q.overlapping, q.out_overlapping, q.active, q.out_active, q.sounding, q.out_sounding, q.pedal);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1000000, 10000000};
    bool only_loads = false, only_compare = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--load") && i + 2 < argc) return load_main(argv[i + 1], argv[i + 2]);
        if (!std::strcmp(argv[i], "--compute") && i + 1 < argc) return compute_main(argv[i + 1]);
        if (!std::strcmp(argv[i], "--notes") && i + 1 < argc) sizes = {std::strtoull(argv[++i], nullptr, 10)};
        if (!std::strcmp(argv[i], "--loads-only")) only_loads = true;
        if (!std::strcmp(argv[i], "--compare")) only_compare = true;
        // Other arguments (such as --benchmark_min_time from the smoke runner) are ignored.
    }
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    std::size_t sweep_segments = 8, sweep_frames = 2500, random_queries = 20000, pedal_sounding_frames = 10;
    if (smoke) {
        sizes = {4000};
        sweep_segments = 2;
        sweep_frames = 50;
        random_queries = 100;
        pedal_sounding_frames = 5;
    }

    const auto dir = std::filesystem::temp_directory_path() / ("nivra-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::printf("MIDI file and timeline benchmark (one core)%s\n", smoke ? " [smoke: tiny sizes]" : "");

    bool all_same = true;
    for (std::size_t notes : sizes) {
        for (Variant v : {Variant::None, Variant::LongNote, Variant::OpenToEnd, Variant::PedalHeld}) {
            const auto path = dir / "synthetic.mid";
            const std::size_t bytes_written = write_file(path, notes, v);
            std::printf("%zu notes, %s: %.1f MB file\n", notes, variant_name(v), static_cast<double>(bytes_written) / 1e6);

            const std::vector<std::uint8_t> bytes = read_all(path);
            if (only_compare) {
                all_same = compare(bytes) && all_same;
                std::filesystem::remove(path);
                continue;
            }
            double best = 1e30;
            std::size_t events = 0;
            for (int rep = 0; rep < (smoke ? 1 : 3); ++rep) {
                const auto t0 = Clock::now();
                auto f = midi_input::file::parse(bytes);
                best = std::min(best, seconds_since(t0));
                if (!f) {
                    std::printf("    parse failed: %s\n", f.error().message().c_str());
                    return 1;
                }
                events = f->events.size();
            }
            std::printf("    (a) parse: %.3f s, %.0f MB/s, %.2f M notes/s (%zu events)\n", best,
                        static_cast<double>(bytes.size()) / 1e6 / best, static_cast<double>(notes) / 1e6 / best, events);

            loads(argv[0], path, smoke);
            if (only_loads) {
                std::filesystem::remove(path);
                continue;
            }

            auto file = midi_input::file::parse(bytes);
            const auto tl = timeline::Timeline::from_file(*file);
            const double length = file->duration;
            file = std::unexpected(midi_input::file::Error::NoTracks());  // free the events

            // 60 fps sweeps at evenly spaced places over the file.
            std::vector<double> sweep, sweep_sounding;
            for (std::size_t s = 0; s < sweep_segments; ++s) {
                const double from = length * (static_cast<double>(s) + 0.5) / static_cast<double>(sweep_segments);
                for (std::size_t f = 0; f < sweep_frames; ++f) sweep.push_back(from + static_cast<double>(f) / 60.0);
                const std::size_t sf = v == Variant::PedalHeld ? pedal_sounding_frames : sweep_frames;
                for (std::size_t f = 0; f < sf; ++f) sweep_sounding.push_back(from + static_cast<double>(f) / 60.0);
            }
            std::mt19937_64 rng(9);
            std::uniform_real_distribution<double> anywhere(0.0, length);
            std::vector<double> random, random_sounding;
            for (std::size_t i = 0; i < random_queries; ++i) random.push_back(anywhere(rng));
            const std::size_t rs = v == Variant::PedalHeld ? pedal_sounding_frames * sweep_segments : random_queries;
            for (std::size_t i = 0; i < rs; ++i) random_sounding.push_back(anywhere(rng));

            print_queries("sweep", measure(tl, sweep, sweep_sounding));
            print_queries("random", measure(tl, random, random_sounding));
            std::filesystem::remove(path);
        }
    }
    std::filesystem::remove_all(dir);
    return all_same ? 0 : 1;
}
