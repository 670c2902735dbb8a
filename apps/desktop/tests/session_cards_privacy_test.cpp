// The Privacy card headless: the usage-data switch and its lines, no
// configuration folder, and when the card looks at the install id on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "filetest/temp_dir.hpp"
#include "panel_harness.hpp"

using namespace panel_test;
namespace fs = std::filesystem;

namespace {

const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "FEDCBA9876543210FEDCBA9876543210";
const char* const kDocs = "What is recorded and what is sent: docs/privacy.md";

struct PrivacyCard : SettingsWindow {
    filetest::TempDir tmp{"nivra-privacy-card"};
    const fs::path dir = tmp.path();

    PrivacyCard() { log_path = dir / "events.jsonl"; }

    void store_id(const std::string& id) const { std::ofstream(dir / "install-id") << id << "\n"; }
    std::string sent_line(std::string_view id) const {
        return "The events in " + log_path->string() + " are sent with the install id " + std::string(id) +
               " when you tick this and at each launch. Untick to forget the id.";
    }
    std::vector<std::string> lines() const { return texts_within("Privacy"); }
    // The line naming the id, or empty when none shows.
    std::string id_line() const {
        const auto texts = lines();
        return texts.empty() ? "" : texts.front();
    }
};

}  // namespace

TEST(PrivacyCard, LinesWhileOffAndOn) {
    PrivacyCard h;
    h.run(2);
    EXPECT_EQ(h.find("check", "Usage data").hover, "Send usage events.");
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"Nothing is sent. Events are only written to " +
                                                       h.log_path->string(),
                                                   kDocs}));

    h.click(h.find("check", "Usage data"));
    EXPECT_TRUE(h.settings.telemetry_upload);
    EXPECT_TRUE(h.actions.empty());
    h.run();
    EXPECT_EQ(h.lines(), (std::vector<std::string>{h.sent_line("not made yet"), kDocs}));

    h.upload_notice = "sent 2 events (59 bytes)";
    h.store_id(kIdB);
    h.panel.install_id.expire();
    h.run();
    EXPECT_EQ(h.lines(), (std::vector<std::string>{h.sent_line(kIdB), "Last attempt: sent 2 events (59 bytes)", kDocs}));
}

TEST(PrivacyCard, WithoutAConfigurationFolderOnlyTheSwitchAndOneLine) {
    for (bool upload : {false, true}) {
        PrivacyCard h;
        h.log_path.reset();
        h.settings.telemetry_upload = upload;
        h.upload_notice = "sending...";
        h.run(2);
        EXPECT_EQ(h.lines(), (std::vector<std::string>{"Nothing is sent, and nothing is recorded on this system"}));
        EXPECT_TRUE(h.probe.find("check", "Usage data"));
        EXPECT_TRUE(h.probe.shows("No settings directory on this system; changes last until the app closes"));
    }
}

TEST(PrivacyCard, TheIdIsReadAtFirstDrawThenAtMostOnceASecond) {
    PrivacyCard h;
    h.store_id(kIdA);
    h.settings.telemetry_upload = true;
    h.run();
    EXPECT_EQ(h.id_line(), h.sent_line(kIdA));

    // A pass is 1/60 s here: the file is looked at again only a second later.
    h.store_id(kIdB);
    h.run(58);
    EXPECT_EQ(h.id_line(), h.sent_line(kIdA));
    h.run(2);
    EXPECT_EQ(h.id_line(), h.sent_line(kIdB));

    // An upload pass that ended may have made an id: the shell says so.
    h.store_id(kIdA);
    h.run();
    EXPECT_EQ(h.id_line(), h.sent_line(kIdB));
    h.panel.install_id.expire();
    h.run();
    EXPECT_EQ(h.id_line(), h.sent_line(kIdA));
}

TEST(PrivacyCard, SwitchingOrHidingTheCardLooksAgainAtOnce) {
    PrivacyCard h;
    h.store_id(kIdA);
    h.settings.telemetry_upload = true;
    h.run(2);
    EXPECT_EQ(h.id_line(), h.sent_line(kIdA));

    // Off then on within a second: the shell forgot the id in between.
    h.click(h.find("check", "Usage data"));
    fs::remove(h.dir / "install-id");
    h.click(h.find("check", "Usage data"));
    ASSERT_TRUE(h.settings.telemetry_upload);
    h.run();
    EXPECT_EQ(h.id_line(), h.sent_line("not made yet"));

    // Hidden for a few passes, then shown again.
    h.store_id(kIdB);
    h.open = false;
    h.run(3);
    h.open = true;
    h.run();
    EXPECT_EQ(h.id_line(), h.sent_line(kIdB));

    // A malformed file counts as no id.
    h.store_id("not an id");
    h.panel.install_id.expire();
    h.run();
    EXPECT_EQ(h.id_line(), h.sent_line("not made yet"));
}
