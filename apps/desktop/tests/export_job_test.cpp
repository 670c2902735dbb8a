#include "desktop/export_job.hpp"

#include <gtest/gtest.h>

using namespace desktop::export_;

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
