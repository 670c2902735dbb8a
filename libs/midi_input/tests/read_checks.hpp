#pragma once
// Checks shared by the reader's tests: two readings of a file are the same,
// and Timeline::from_file builds what its definition says (every event pushed
// in stored order, then a close at the file's duration).

#include <gtest/gtest.h>

#include <string>

#include "midi_input/file.hpp"
#include "timeline/timeline.hpp"

namespace test_bytes {

// Field by field, so that a failure names the field.
inline void expect_same_file(const midi_input::file::MidiFile& got, const midi_input::file::MidiFile& want,
                             const std::string& what) {
    EXPECT_EQ(got.tempo, want.tempo) << what;
    EXPECT_EQ(got.signatures, want.signatures) << what;
    EXPECT_EQ(got.tracks, want.tracks) << what;
    EXPECT_EQ(got.duration, want.duration) << what;
    EXPECT_EQ(got.format, want.format) << what;
    ASSERT_EQ(got.events.size(), want.events.size()) << what;
    for (std::size_t i = 0; i < got.events.size(); ++i) ASSERT_EQ(got.events[i], want.events[i]) << what << ", event " << i;
}

inline void expect_from_file_is_push_then_close(const midi_input::file::MidiFile& file, const std::string& what) {
    const timeline::Timeline built = timeline::Timeline::from_file(file);
    timeline::Timeline pushed;
    for (const midi_input::Event& e : file.events) pushed.push(e);
    pushed.close(file.duration);
    EXPECT_EQ(built.notes(), pushed.notes()) << what;
    EXPECT_EQ(built.pedals(), pushed.pedals()) << what;
    EXPECT_TRUE(built.open_notes().empty() && built.open_pedals().empty()) << what;
    EXPECT_EQ(built.end(), pushed.end()) << what;
    EXPECT_EQ(built.longest_note(), pushed.longest_note()) << what;
    EXPECT_EQ(built.longest_pedal(), pushed.longest_pedal()) << what;
    const double mid = pushed.end() / 2;
    EXPECT_EQ(built.overlapping(mid / 2, mid).indices(), pushed.overlapping(mid / 2, mid).indices()) << what;
    EXPECT_EQ(built.sounding_at(mid).indices(), pushed.sounding_at(mid).indices()) << what;
}

}  // namespace test_bytes
