// The upload switch in the real shell, in-process, against a local HTTPS server
// (the App's endpoint points at it; nothing else is ever reached).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/panel/ui.hpp"
#include "desktop/libraries.hpp"
#include "desktop/log.hpp"
#include "desktop/settings.hpp"
#include "desktop/window.hpp"
#include "httptest/server.hpp"
#include "telemetry/upload.hpp"
#include "window_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The window is made by start_app(), once the test has written what it starts on.
class UploadSwitch : public window_test::WindowTest {
protected:
    static void SetUpTestSuite() {
        desktop::libraries::http_init();
        WindowTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        WindowTest::TearDownTestSuite();
        desktop::libraries::http_shutdown();
    }

    void SetUp() override {
        auto started = httptest::Server::start();
        ASSERT_TRUE(started) << started.error();
        server.emplace(std::move(*started));
        prepare();
    }
    void TearDown() override {
        if (app.gpu) app.exiting();
        server.reset();
    }

    // The shell as main builds it, with the endpoint at the test server.
    void start_app() {
        app.endpoint = telemetry::upload::Endpoint{server->url("/v1/events"), server->ca_file(), 30s};
        resume();
    }
    fs::path config() const { return *desktop::settings::config_dir(); }
    void write_log(const std::string& text) const {
        fs::create_directories(config());
        std::ofstream(*desktop::settings::telemetry_path(), std::ios::binary) << text;
    }
    void switch_upload(bool on) { app.gpu->settings.telemetry_upload = on; }
    // Runs upkeep steps until the notice is something else than `from`.
    std::optional<std::string> notice_after(const std::optional<std::string>& from) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            app.telemetry_upkeep(desktop::Clock::now());
            if (app.gpu->upload_notice != from) return app.gpu->upload_notice;
            std::this_thread::sleep_for(10ms);
        }
        return from;
    }
    void switch_off_a_waiting_pass();
    bool logged(const std::string& line) { return lines.has(line); }

    std::optional<httptest::Server> server;
};

const std::string kLines = "{\"at\":\"2026-01-01T00:00:00Z\",\"event\":\"app_opened\"}\n{\"n\":1}\n";

}  // namespace

TEST_F(UploadSwitch, OnAtStartSendsAndOffForgetsTheId) {
    write_log(kLines);
    fs::create_directories(config());
    std::ofstream(config() / "settings.toml") << "telemetry_upload = true\n";
    start_app();

    // The first pass with a window starts the upload.
    app.about_to_wait(loop);
    EXPECT_TRUE(logged("telemetry: upload on, sending unsent events to " + server->url("/v1/events")));
    ASSERT_EQ(app.gpu->upload_notice, "sending...");
    const std::string done = "sent 2 events (" + std::to_string(kLines.size()) + " bytes)";
    EXPECT_EQ(notice_after("sending..."), done);
    EXPECT_TRUE(logged("telemetry: upload " + done));
    EXPECT_FALSE(app.uploader.has_value());
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, kLines);
    const auto id = telemetry::upload::existing_install_id(config());
    ASSERT_TRUE(id);
    EXPECT_EQ(requests[0].headers.at("x-install-id"), *id);

    switch_upload(false);
    app.telemetry_upkeep(desktop::Clock::now());
    EXPECT_TRUE(logged("telemetry: upload off, install id forgotten"));
    EXPECT_EQ(app.gpu->upload_notice, std::nullopt);
    EXPECT_FALSE(fs::exists(config() / "install-id"));

    // Switching on again sends only what is new, under a new id.
    std::ofstream(*desktop::settings::telemetry_path(), std::ios::app) << "{\"n\":2}\n";
    switch_upload(true);
    app.telemetry_upkeep(desktop::Clock::now());
    EXPECT_EQ(notice_after("sending..."), "sent 1 events (8 bytes)");
    ASSERT_EQ(server->requests().size(), 2u);
    EXPECT_NE(server->requests()[1].headers.at("x-install-id"), *id);
}

TEST_F(UploadSwitch, OffByDefaultSendsNothing) {
    write_log(kLines);
    start_app();
    for (int i = 0; i < 3; ++i) app.about_to_wait(loop);
    EXPECT_FALSE(app.uploader.has_value());
    EXPECT_EQ(app.gpu->upload_notice, std::nullopt);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(fs::exists(config() / "install-id"));
    EXPECT_FALSE(logged("telemetry: upload off, install id forgotten"));  // there was none to forget
}

// Uploading switched off while the program was closed (settings.toml edited):
// the id left from an earlier opt-in goes at start, so the next opt-in starts
// under a new one.
TEST_F(UploadSwitch, OffAtStartForgetsAStoredId) {
    const std::string stored = "0123456789abcdef0123456789abcdef";
    fs::create_directories(config());
    std::ofstream(config() / "install-id") << stored << "\n";
    std::ofstream(config() / "settings.toml") << "telemetry_upload = false\n";
    start_app();
    app.about_to_wait(loop);
    EXPECT_FALSE(fs::exists(config() / "install-id"));
    EXPECT_TRUE(logged("telemetry: upload off, install id forgotten"));
    EXPECT_FALSE(app.uploader.has_value());

    // At start only: an id made later (by hand here) is not the start's business.
    std::ofstream(config() / "install-id") << stored << "\n";
    app.about_to_wait(loop);
    EXPECT_TRUE(fs::exists(config() / "install-id"));
    std::vector<std::string> said;
    for (const auto& l : lines.texts())
        if (l.find("install id") != std::string::npos) said.push_back(l);
    EXPECT_EQ(said, std::vector<std::string>{"telemetry: upload off, install id forgotten"});
}

// A pass that waits for an answer to its first request (the server plans
// "hang" for it), then is switched off; the pass has made an id.
void UploadSwitch::switch_off_a_waiting_pass() {
    write_log(kLines);
    start_app();
    app.endpoint.time_limit = 600s;  // only the switch can end this pass in time
    switch_upload(true);
    app.telemetry_upkeep(desktop::Clock::now());
    ASSERT_TRUE(server->wait_for_requests(1, 60s));
    switch_upload(false);
    app.telemetry_upkeep(desktop::Clock::now());
    // The pass was asked to stop but is not seen to have ended: it might still
    // be storing its id, which therefore stays until then.
    EXPECT_TRUE(fs::exists(config() / "install-id"));
    EXPECT_FALSE(logged("telemetry: upload off, install id forgotten"));
}

TEST_F(UploadSwitch, OffDuringAPassStopsIt) {
    server->plan({"hang"});
    switch_off_a_waiting_pass();
    EXPECT_EQ(notice_after(std::nullopt), "could not send: uploading was switched off");
    EXPECT_TRUE(logged("telemetry: upload could not send: uploading was switched off"));
    EXPECT_TRUE(logged("telemetry: upload off, install id forgotten"));
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_FALSE(fs::exists(config() / "install-id"));
    EXPECT_FALSE(fs::exists(config() / "events.sent"));
}

// Switched on again, or the program closed, before a later pass saw the
// stopped one end: its id goes all the same, once.
TEST_F(UploadSwitch, OnAgainBeforeAStoppedPassEndedSendsUnderANewId) {
    server->plan({"hang", "200"});
    switch_off_a_waiting_pass();
    switch_upload(true);
    app.telemetry_upkeep(desktop::Clock::now());
    EXPECT_TRUE(logged("telemetry: upload off, install id forgotten"));
    EXPECT_EQ(notice_after("sending..."), "sent 2 events (" + std::to_string(kLines.size()) + " bytes)");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].headers.at("x-install-id"), requests[0].headers.at("x-install-id"));
    EXPECT_EQ(telemetry::upload::existing_install_id(config()), requests[1].headers.at("x-install-id"));
}

TEST_F(UploadSwitch, ExitAfterOffForgetsTheIdOfAStoppedPass) {
    server->plan({"hang"});
    switch_off_a_waiting_pass();
    app.exiting();
    EXPECT_TRUE(logged("telemetry: upload off, install id forgotten"));
    EXPECT_FALSE(fs::exists(config() / "install-id"));
}

TEST_F(UploadSwitch, ExitEndsARunningPass) {
    write_log(kLines);
    server->plan({"hang"});
    start_app();
    app.endpoint.time_limit = 600s;
    switch_upload(true);
    app.telemetry_upkeep(desktop::Clock::now());
    ASSERT_TRUE(server->wait_for_requests(1, 60s));
    app.exiting();  // returns once the upload thread is joined
    EXPECT_FALSE(app.uploader.has_value());
}

// The Privacy card's switch in the real panel: ticking it uploads to the
// App's endpoint (the local server) and nowhere else, and the card names the
// id the pass made as soon as the pass has ended.
TEST_F(UploadSwitch, TickingUsageDataInThePanelSendsToTheEndpointOnly) {
    write_log(kLines);
    start_app();
    auto& g = *app.gpu;
    g.panel.open = true;
    desktop::panel::Probe probe;
    g.panel.probe = &probe;
    auto pass = [&] { app.panel_pass(desktop::Clock::now()); };
    // The card is far down the settings window: the wheel brings it into view.
    app.on_cursor(480, 300);
    const desktop::panel::Control* box = nullptr;
    for (int i = 0; i < 200; ++i) {
        pass();
        box = probe.find("check", "Usage data");
        ASSERT_NE(box, nullptr);
        if (box->center().y > 100 && box->center().y < 440) break;
        app.on_scroll(0, -1);
        pass();
    }
    ASSERT_TRUE(box->center().y > 100 && box->center().y < 440) << box->center().y;
    const ImVec2 at = box->center();
    click(at.x, at.y, pass);
    ASSERT_TRUE(g.settings.telemetry_upload);

    app.telemetry_upkeep(desktop::Clock::now());
    const std::string done = "sent 2 events (" + std::to_string(kLines.size()) + " bytes)";
    EXPECT_EQ(notice_after("sending..."), done);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/events");
    const auto id = telemetry::upload::existing_install_id(config());
    ASSERT_TRUE(id);
    pass();
    EXPECT_TRUE(probe.shows("Last attempt: " + done));
    EXPECT_TRUE(probe.shows("The events in " + desktop::settings::telemetry_path()->string() +
                            " are sent with the install id " + *id +
                            " when you tick this and at each launch. Untick to forget the id."));
    g.panel.probe = nullptr;
}
