// The File card headless: opening by dialog and by a typed path (which submits
// only through its button or the Enter that ends typing), the recent list, and
// the transport row.
#include <gtest/gtest.h>

#include "session_harness.hpp"

using namespace panel_test;

namespace {

// The File card's text while no file is open; the ClickAway case below also clicks it as a spot
// outside the path entry.
const char* kNoFile = "No file open. Live notes rise from the keyboard until one is.";

// Gives the opened path only when the pass produced exactly one action and that action is
// OpenPath; any other count or kind gives nullopt. A comparison with a path therefore also fails
// on extra actions.
std::optional<std::string> opened(const std::vector<Action>& actions) {
    if (actions.size() != 1 || !actions[0].is<Action::OpenPath>()) return std::nullopt;
    return std::get<Action::OpenPath>(actions[0].value).path.string();
}

}  // namespace

// Each case types into the path entry, ends the edit one of five ways, then runs two passes before
// checking the emitted action and the entry. Only Open and Enter submit, trimmed (" song.mid\t"
// becomes "song.mid"), and they empty the entry. Click-away and Tab keep the text, and Esc
// restores the empty entry from before typing. Whitespace alone disables Open, and Enter then
// sends nothing.
TEST(FileCard, TheTypedPathSubmitsOnlyThroughOpenOrEnterTrimmedAndIsEmptiedAfter) {
    enum class End { Open, Enter, ClickAway, Tab, Esc };
    const struct {
        const char* typed;
        End end;
        bool can_open;
        std::optional<std::string> submitted;
        std::string left;  // what the entry holds afterwards
    } cases[] = {
        {"  /music/a b.mid  ", End::Open, true, "/music/a b.mid", ""},
        {" song.mid\t", End::Enter, true, "song.mid", ""},
        {"song.mid", End::ClickAway, true, std::nullopt, "song.mid"},
        {"song.mid", End::Tab, true, std::nullopt, "song.mid"},
        {"song.mid", End::Esc, true, std::nullopt, ""},  // Esc puts back what was there before typing
        {"   ", End::Enter, false, std::nullopt, "   "},
        {"   ", End::Open, false, std::nullopt, "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        SessionHarness h;
        h.type_into("path", c.typed);
        // Actions recorded while typing are dropped, so the checks see only what the ending
        // caused.
        h.actions.clear();
        // Taken from the pass after typing, so its enabled state reflects the typed text.
        const Control open = h.find("button", "Open");
        EXPECT_EQ(open.enabled, c.can_open);
        switch (c.end) {
            case End::Open: h.click(open); break;
            case End::Enter: h.key(GLFW_KEY_ENTER); break;
            case End::ClickAway: h.click(h.find("text", kNoFile)); break;
            case End::Tab: h.key(GLFW_KEY_TAB); break;
            case End::Esc: h.key(GLFW_KEY_ESCAPE); break;
        }
        h.run(2);
        EXPECT_EQ(opened(h.actions), c.submitted);
        // opened() already gives nullopt for several actions; this also requires that nothing at
        // all went out.
        if (!c.submitted) {
            EXPECT_TRUE(h.actions.empty());
        }
        EXPECT_EQ(h.panel.inputs.path, c.left);
    }
}

// Walks the card from no file to an open one. Open emits one OpenDialog, and while a dialog is
// choosing, the button reads "Choosing..." and ignores presses. With a transport, the summary and
// notice replace the no-file line, and Close file and Pause each emit one action.
TEST(FileCard, OpenAndCloseButtonsFollowTheFileAndTheDialog) {
    SessionHarness h;
    EXPECT_TRUE(h.probe.find("text", kNoFile));
    EXPECT_FALSE(h.probe.find("button", "Close file"));
    EXPECT_FALSE(h.probe.find("seek", "seek"));  // no transport without a file
    auto got = h.press(h.find("button", "Open a MIDI file..."));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is<Action::OpenDialog>());

    h.choosing = true;
    h.run();
    const Control choosing = h.find("button", "Choosing...");
    EXPECT_FALSE(choosing.enabled);
    EXPECT_TRUE(h.press(choosing).empty());

    h.choosing = false;
    // 65.4 s shows as 1:05 and 200 s as 3:20 in the time text checked below.
    h.transport = Transport{65.4, 200.0, true};
    h.file_summary = "Etude.mid: 120 notes, 3:20";
    h.file_notice = "Cannot open x.mid: not a MIDI file";
    h.run();
    EXPECT_TRUE(h.probe.find("text", "Etude.mid: 120 notes, 3:20"));
    EXPECT_FALSE(h.probe.find("text", kNoFile));
    EXPECT_TRUE(h.probe.find("text", "Cannot open x.mid: not a MIDI file"));
    EXPECT_TRUE(h.probe.find("text", "1:05 / 3:20"));
    const Control seek = h.within("File", "seek");
    // The seek bar in the File card is a fixed 220 px wide.
    EXPECT_FLOAT_EQ(seek.max.x - seek.min.x, 220.0f);
    EXPECT_EQ(h.find("button", "Close file").hover, "Ctrl+W: stops the file and clears the keyboard");
    got = h.press(h.find("button", "Close file"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is<Action::CloseFile>());
    got = h.press(h.find("button", "Pause"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is<Action::PlayPause>());
}

TEST(FileCard, RecentEntriesOpenWholePathsAndClearingTheListLeavesTheFileOpen) {
    SessionHarness h;
    EXPECT_FALSE(h.probe.find("text", "Recent"));
    // The third entry differs from the first only by a trailing slash. Both stay separate links
    // with the same label and differ only in their hover, which holds the whole path.
    h.settings.recent = {"/music/Etude.mid", "/tmp/two words.mid", "/music/Etude.mid/"};
    // A transport makes a file open, so the end of the test can show that clearing the list leaves
    // Close file in place.
    h.transport = Transport{1.0, 10.0, true};
    h.run();
    EXPECT_TRUE(h.probe.find("text", "Recent"));
    std::vector<Control> links;
    for (const Control* l : h.probe.all("link")) links.push_back(*l);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].label, "Etude.mid");
    EXPECT_EQ(links[0].hover, "/music/Etude.mid");
    EXPECT_EQ(links[1].label, "two words.mid");
    EXPECT_EQ(links[2].label, "Etude.mid");
    EXPECT_EQ(links[2].hover, "/music/Etude.mid/");
    // "Recent", the links and the button share one line while they fit.
    EXPECT_NEAR(links[1].center().y, h.find("button", "Clear list").center().y, 2.0f);

    EXPECT_EQ(opened(h.press(links[1])), "/tmp/two words.mid");
    EXPECT_EQ(opened(h.press(links[2])), "/music/Etude.mid/");  // same name, its own entry
    const Control clear = h.find("button", "Clear list");
    EXPECT_EQ(clear.hover, "Empties this list; the open file stays open");
    // Clear list emits no action; it empties settings.recent itself, and the Recent line
    // disappears with it.
    EXPECT_TRUE(h.press(clear).empty());  // no close, nothing but the list
    EXPECT_TRUE(h.settings.recent.empty());
    EXPECT_FALSE(h.probe.find("text", "Recent"));
    EXPECT_TRUE(h.probe.find("button", "Close file"));
}

TEST(FileCard, ALongRecentListWrapsInsideTheCard) {
    // A 420 px wide panel, so eight long names cannot fit on one line.
    SessionHarness h(420.0f);
    for (int i = 0; i < 8; ++i) h.settings.recent.push_back("/music/a rather long file name " + std::to_string(i) + ".mid");
    h.run();
    const Control card = h.find("card", "File");
    // The starting values let the first link set both. After the loop, lowest (largest y) above
    // highest (smallest y) means the links sit on more than one line.
    float lowest = 0, highest = 1e9;
    for (const Control* l : h.probe.all("link")) {
        // Each link ends at least 16 px inside the card's right edge.
        EXPECT_LE(l->max.x, card.max.x - 16.0f) << l->label;
        lowest = std::max(lowest, l->center().y);
        highest = std::min(highest, l->center().y);
    }
    EXPECT_GT(lowest, highest);  // more than one line
}
