// How far the sound of a video cut short runs past its picture, with the
// export's own encoder (export_::ffmpeg::Ffmpeg: its arguments, "apad" and
// "-shortest"; the real ffmpeg, found as the program finds it): for each sample
// rate of a WAV given as the sound and each count of frames N from 1 up, N
// frames are handed over and the input ends, as a stopped export ends it; then
// ffprobe reads both streams' lengths, which is what the end-to-end test of a
// stopped export (test_export.py) compares. Prints, per N, the excess in ms and
// in AAC frames (1024 samples), and per rate the largest. The sound is placed
// as that test places it: a 0.5 s fall before MIDI time zero, a twenty-minute
// video's "-t".
//
//   bench_encoder_tail [max_frames [repeats [gap_ms]]]   defaults 60, 1, 0
//     gap_ms: a pause after each frame, as a slow render hands them over
//   NIVRA_BENCH_SMOKE=1 bench_encoder_tail               tiny frames, N 1..2, one rate
// Other arguments (a benchmark runner's flags) are ignored.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "export/ffmpeg.hpp"
#include "process/child.hpp"

namespace {

namespace fs = std::filesystem;
namespace ffmpeg = export_::ffmpeg;

constexpr double kFall = 0.5;
constexpr double kVideoSeconds = 1200.5;
constexpr int kAacFrame = 1024;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "encoder_tail: %s\n", what.c_str());
    std::exit(1);
}

void put_le(std::ofstream& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A mono WAV of 8-bit silence, `seconds` long: the sound the test gives (apad
// carries it on past its end).
void write_wav(const fs::path& path, std::uint32_t rate, std::uint32_t seconds) {
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t data = rate * seconds;
    out << "RIFF";
    put_le(out, 36 + data, 4);
    out << "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, rate, 4);
    put_le(out, rate, 4);  // bytes per second
    put_le(out, 1, 2);     // block align
    put_le(out, 8, 2);     // bits
    out << "data";
    put_le(out, data, 4);
    const std::string silence(data, '\x80');
    out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
    if (!out) die("cannot write " + path.string());
}

struct Lengths {
    double picture = 0, sound = 0;
};

// Both streams' durations as ffprobe reads them.
Lengths probe(const fs::path& video) {
    auto child = process::Child::spawn(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0", video.string()},
        {process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null});
    if (!child) die("ffprobe: " + child.error());
    auto status = child->wait_after_end();  // ffprobe on a small file ends by itself
    if (!status || *status != 0) die("ffprobe failed on " + video.string());
    std::string out;
    child->read_available(out);
    std::optional<double> picture, sound;
    for (std::size_t at = 0; at < out.size();) {
        const auto nl = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, nl - at);
        at = nl + 1;
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double seconds = std::strtod(line.c_str() + comma + 1, nullptr);
        if (line.starts_with("video,")) picture = seconds;
        if (line.starts_with("audio,")) sound = seconds;
    }
    if (!picture || !sound) die("ffprobe found no video and audio stream in " + video.string() + ": " + out);
    return {*picture, *sound};
}

// N frames through the export's encoder, then the end of its input.
Lengths encode(const fs::path& program, const export_::Video& video, const fs::path& wav, const fs::path& out,
               int frames, std::chrono::milliseconds gap) {
    auto enc = ffmpeg::Ffmpeg::start(program, video, export_::Audio{wav, kFall, kVideoSeconds}, out);
    if (!enc) die(enc.error().message);
    std::vector<std::uint8_t> frame(video.frame_bytes(), 0);
    for (int i = 0; i < frames; ++i) {
        frame.assign(video.frame_bytes(), 0);
        if (auto w = (*enc)->write_frame(frame); !w) die(w.error().message);
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    const auto finished = (*enc)->finish();
    if (!finished.ended_well) die(finished.how + finished.said);
    if (finished.frames != static_cast<std::uint64_t>(frames)) die("the encoder took fewer frames than handed over");
    return probe(out);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    std::vector<long> numbers;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') numbers.push_back(std::strtol(argv[i], nullptr, 10));
    const int max_frames = smoke ? 2 : (numbers.size() > 0 ? static_cast<int>(numbers[0]) : 60);
    const int repeats = smoke ? 1 : (numbers.size() > 1 ? static_cast<int>(numbers[1]) : 1);
    const std::chrono::milliseconds gap{numbers.size() > 2 && !smoke ? numbers[2] : 0};
    const export_::Video video = smoke ? export_::Video{64, 64, 60} : export_::Video{1920, 1080, 60};
    const std::vector<std::uint32_t> rates = smoke ? std::vector<std::uint32_t>{16000}
                                                   : std::vector<std::uint32_t>{16000, 48000};

    auto program = ffmpeg::locate();
    if (!program) die(program.error().message);
    char pattern[] = "/tmp/nivra-encoder-tail-XXXXXX";
    if (!::mkdtemp(pattern)) die("cannot make a scratch folder");
    const fs::path dir = pattern;

    std::printf("encoder %s, %ux%u at %u fps, sound from 0.5 s, %d run(s) per count, %lld ms after each frame\n",
                program->c_str(), video.width, video.height, video.fps, repeats,
                static_cast<long long>(gap.count()));
    for (const auto rate : rates) {
        const fs::path wav = dir / ("silence-" + std::to_string(rate) + ".wav");
        write_wav(wav, rate, 10);
        const double aac_frame = static_cast<double>(kAacFrame) / rate;
        double low = 1e9, high = -1e9;
        int high_at = 0;
        for (int n = 1; n <= max_frames; ++n) {
            double n_low = 1e9, n_high = -1e9;
            for (int r = 0; r < repeats; ++r) {
                const auto got = encode(*program, video, wav, dir / "tail.mp4", n, gap);
                const double past = got.sound - got.picture;
                n_low = std::min(n_low, past);
                n_high = std::max(n_high, past);
                fs::remove(dir / "tail.mp4");
            }
            std::printf("%5u Hz %3d frames: sound past picture by %7.1f", rate, n, n_low * 1000);
            if (repeats > 1) std::printf(" to %7.1f", n_high * 1000);
            std::printf(" ms, %.2f AAC frames\n", n_high / aac_frame);
            std::fflush(stdout);
            low = std::min(low, n_low);
            if (n_high > high) high = n_high, high_at = n;
        }
        std::printf("%5u Hz: past by %.1f to %.1f ms over 1..%d frames; the most, %.2f AAC frames of %.1f ms, at %d\n",
                    rate, low * 1000, high * 1000, max_frames, high / aac_frame, aac_frame * 1000, high_at);
    }
    fs::remove_all(dir);
    return 0;
}
