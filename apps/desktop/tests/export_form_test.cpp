/*
 * Checks that an export Form makes a request only when the video text holds more than whitespace.
 * Both paths are trimmed, including a trailing multi-byte character, and a blank audio field gives
 * no audio.
 */
#include "desktop/export_form.hpp"

#include <gtest/gtest.h>

TEST(ExportForm, RequestFromTrimmedTexts) {
    desktop::export_::Form f;
    EXPECT_FALSE(f.request().has_value());
    f.video = "   \t";
    EXPECT_FALSE(f.request().has_value());  // only spaces: no export
    f.video = " /tmp/out.mp4\xE2\x80\x83";
    f.audio = "  ";
    f.offset = 2.5;
    f.size = export_::Size::Uhd4k;
    auto r = f.request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->output, std::filesystem::path("/tmp/out.mp4"));
    EXPECT_FALSE(r->audio.has_value());
    EXPECT_EQ(r->offset, 2.5);
    EXPECT_EQ(r->size, export_::Size::Uhd4k);
    f.audio = " a.wav ";
    EXPECT_EQ(f.request()->audio, std::filesystem::path("a.wav"));
}
