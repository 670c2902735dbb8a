/*
 * Tests export_::Size: parsing of its two names, its default value, its frame dimensions and its
 * text.
 */
#include "export/size.hpp"

#include <gtest/gtest.h>

// Only exact 1080p or 4k parse, in either letter case; surrounding spaces, 2160p, 720p and the
// empty string give none.
TEST(Size, ParsesTheTwoNamesInAnyCaseOnly) {
    using export_::Size;
    struct Case {
        const char* text;
        std::optional<Size> size;
    } cases[] = {
        {"1080p", Size::Hd1080}, {"1080P", Size::Hd1080}, {"4k", Size::Uhd4k},     {"4K", Size::Uhd4k},
        {" 4k", std::nullopt},   {"4k ", std::nullopt},   {"2160p", std::nullopt}, {"", std::nullopt},
        {"720p", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Size::parse(c.text), c.size) << '"' << c.text << '"';
}

TEST(Size, FramesAndTexts) {
    EXPECT_EQ(export_::Size().value, export_::Size::Hd1080);
    EXPECT_EQ(export_::Size(export_::Size::Hd1080).width(), 1920u);
    EXPECT_EQ(export_::Size(export_::Size::Uhd4k).height(), 2160u);
    EXPECT_STREQ(export_::Size(export_::Size::Uhd4k).text(), "4k");
}
