// CPU time of parsing a TOML document (themes::toml::parse, the reader of the
// theme and settings files) whose values all stand on one line: an array of
// integers too long for 64 bits, which the reader's own scan replaces and
// places by line and column, of 64 KiB and of 1 MiB (the settings file's cap).
// A cost that grows with the line's length per value shows as a 1 MiB time far
// above 16 times the 64 KiB one.
//
//   bench_themes                                                full run
//   NIVRA_BENCH_SMOKE=1 bench_themes --benchmark_min_time=0.01  smoke run

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "themes/toml.hpp"

namespace {

// "a = [N, N, ...]" on one line, about `bytes` long, each N a 20-digit integer
// above the 64-bit range (and a different one each time).
std::string long_line_of_integers(std::size_t bytes) {
    std::string doc = "a = [";
    for (unsigned long long i = 0; doc.size() < bytes; ++i) {
        if (i) doc += ", ";
        std::string n = std::to_string(i);
        n.insert(0, 19 - n.size(), '0');
        doc += '9';
        doc += n;
    }
    return doc + "]\n";
}

// Argument: the document's size in KiB.
void BM_ParseOneLongLine(benchmark::State& state) {
    const std::string doc = long_line_of_integers(static_cast<std::size_t>(state.range(0)) * 1024);
    for (auto _ : state) {
        auto table = themes::toml::parse(doc);
        if (!table) {
            state.SkipWithError(table.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(table);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["integers"] = static_cast<double>(std::count(doc.begin(), doc.end(), ',') + 1);
}
BENCHMARK(BM_ParseOneLongLine)->ArgName("KiB")->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
