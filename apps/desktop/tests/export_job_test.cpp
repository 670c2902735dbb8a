/*
 * Tests the export job's helpers: frames needed for a timeline, GPU limits, the .mp4 ending of a
 * saved name, and the judging of an encoder run. judge combines the encoder's end report, a check
 * of the written file, whether a stop was requested, and the expected frame count into a Verdict
 * of Whole, CutShort or Failed.
 */
#include "desktop/export_job.hpp"

#include <gtest/gtest.h>

using namespace desktop::export_;

// The count is ceil((max(end, 0) + 1 + fall) × 60). For end 10.5 and fall 3, 14.5 × 60 gives 870.
// For end 0.001 and fall 0.5, 1.501 × 60 = 90.06 rounds up to 91.
TEST(ExportJob, FrameCountStartsOneFallTimeBeforeZero) {
    struct Case {
        double end, fall;
        std::uint64_t frames;
    } cases[] = {
        {0.0, 3.0, 240},   // ceil((0 + 1 + 3) x 60)
        {10.5, 3.0, 870},
        {-2.0, 3.0, 240},  // a timeline ending before zero counts as ending at zero
        {0.5, 0.5, 120},
        {0.001, 0.5, 91},  // a started frame counts
    };
    for (const auto& c : cases) EXPECT_EQ(frame_count(c.end, c.fall), c.frames) << c.end << " " << c.fall;
}

// Width is checked against the texture limit first, then a frame of w × h × 4 bytes against the
// buffer limit. Since 3840 × 2160 × 4 = 33177600, a buffer limit of exactly that passes and one
// byte less fails.
TEST(ExportJob, FrameMustFitTheGpuLimits) {
    struct Case {
        std::uint32_t w, h, max_texture;
        std::uint64_t max_buffer;
        std::optional<std::string> error;
    } cases[] = {
        {3840, 2160, 2048, kMaxBufferBytes, "3840 px is past this GPU's 2048 px textures"},
        {3840, 2160, 8192, kMaxBufferBytes, std::nullopt},
        {3840, 2160, 3840, 33177600, std::nullopt},  // exactly at both limits
        {3840, 2160, 8192, 33177599, "a frame is 33177600 bytes and this GPU's buffers stop at 33177599"},
        {1920, 1080, 8192, 8294399, "a frame is 8294400 bytes and this GPU's buffers stop at 8294399"},
    };
    for (const auto& c : cases) EXPECT_EQ(beyond_limits(c.w, c.h, c.max_texture, c.max_buffer), c.error);
}

TEST(ExportJob, SavedVideoNamesEndInMp4) {
    struct Case {
        const char* chosen;
        const char* video;
    } cases[] = {
        {"/v/clip", "/v/clip.mp4"},     {"/v/clip.mov", "/v/clip.mov.mp4"}, {"/v/clip.MP4", "/v/clip.MP4"},
        {"/v/clip.Mp4", "/v/clip.Mp4"}, {"/v/.mp4", "/v/.mp4.mp4"},         {"/v/a.b.mp4", "/v/a.b.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_mp4(c.chosen), std::filesystem::path(c.video)) << c.chosen;
}

// The verdict rests on the file the encoder left and on whether a stop came,
// not on the encoder's words or its status alone.
TEST(ExportJob, AVideoIsJudgedByItsFile) {
    using K = Verdict::Kind;
    // Fields in order: a frame count compared with the 300 passed to judge, whether the encoder
    // ended well, its status line, and a tail of what it printed.
    const ::export_::Finished well{300, true, "ffmpeg ended with exit status 0", ""};
    const ::export_::Finished recovered{300, true, "ffmpeg ended with exit status 0",
                                        "\nffmpeg said:\n  [mp3float @ 0x1] Header missing"};
    const ::export_::Finished early{161, true, "ffmpeg ended with exit status 0", ""};
    const ::export_::Finished stopped{161, false, "ffmpeg failed: exit status 255", ""};
    const ::export_::Finished broke{161, false, "writing frame 161: Broken pipe", "\nffmpeg said:\n  Exiting"};
    const std::expected<std::uint64_t, std::string> whole = 5000;
    const std::expected<std::uint64_t, std::string> empty = std::unexpected(std::string("the file is empty"));
    const std::expected<std::uint64_t, std::string> no_moov = std::unexpected(std::string("it has no moov box"));
    const struct Case {
        const char* name;
        ::export_::Finished end;
        std::expected<std::uint64_t, std::string> file;
        bool stopping;
        K kind;
        std::string error;
    } cases[] = {
        {"a whole video", well, whole, false, K::Whole, ""},
        {"its input's damage recovered from", recovered, whole, false, K::Whole, ""},
        {"every frame in before a stop", well, whole, true, K::Whole, ""},
        {"a stop, the encoder ended well", early, whole, true, K::CutShort, ""},
        {"a stop that reached the encoder too", stopped, whole, true, K::CutShort, ""},
        {"a stop whose end broke the pipe", broke, whole, true, K::CutShort, ""},
        {"nothing written", well, empty, false, K::Failed,
         "the video is not whole: the file is empty; ffmpeg ended with exit status 0"},
        {"a full disk at the end", recovered, no_moov, false, K::Failed,
         "the video is not whole: it has no moov box; ffmpeg ended with exit status 0\nffmpeg said:\n  [mp3float @ "
         "0x1] Header missing"},
        {"a stop, nothing whole", broke, empty, true, K::Failed,
         "the video is not whole: the file is empty; writing frame 161: Broken pipe\nffmpeg said:\n  Exiting"},
        {"a failure outside a stop, whatever the file", stopped, whole, false, K::Failed,
         "ffmpeg failed: exit status 255"},
        {"a broken pipe outside a stop", broke, empty, false, K::Failed,
         "writing frame 161: Broken pipe\nffmpeg said:\n  Exiting"},
    };
    // An encoder failure outside a stop is reported alone, whatever the file. After a stop, a
    // whole file is Whole only if all 300 frames went in; otherwise it is CutShort. A file that is
    // not whole fails with its own problem, then the status and the printed tail.
    for (const auto& c : cases) {
        const Verdict v = judge(c.end, c.file, c.stopping, 300);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        EXPECT_EQ(v.error, c.error) << c.name;
    }
}
