// The usage-event upload as the shell keeps it: a finished upload collected,
// the upload switch acted on, the running upload ended at exit.

#include <curl/curl.h>

#include "base/text.hpp"
#include "desktop/app.hpp"
#include "desktop/libraries.hpp"
#include "desktop/log.hpp"
#include "desktop/settings.hpp"

namespace desktop {
namespace {

// Only the main thread forgets the id, and only while no pass runs: a pass
// stopped by the switch may still be storing the id it made, so forgetting
// waits for its end.
void forget_install_id(const std::filesystem::path& dir) {
    auto forgotten = telemetry::upload::forget_install_id(dir);
    if (!forgotten)
        log::desktop()->warn("telemetry: upload off, but the install id stays: {}", forgotten.error());
    else if (*forgotten)
        log::desktop()->info("telemetry: upload off, install id forgotten");
}

// After a pass stopped by switching off has ended.
void forget_after_pass() {
    if (const auto dir = settings::config_dir()) forget_install_id(*dir);
}

}  // namespace

void libraries::http_init() {
    // libcurl's global set-up is not thread-safe: it runs before any thread exists.
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        log::desktop()->warn("telemetry: the HTTP library did not start: {}", curl_easy_strerror(rc));
}

void libraries::http_shutdown() {
    // After App::exiting has joined the upload thread.
    curl_global_cleanup();
}

void App::telemetry_upkeep(Instant) {
    const auto log = log::desktop();
    Gpu& g = *gpu;
    if (uploader) {
        if (auto outcome = uploader->poll()) {
            const std::string text = outcome->describe();
            log->info("telemetry: upload {}", base::text::escaped(text));  // a failure may quote a path or a reply
            g.upload_notice = text;
            uploader.reset();
            g.panel.install_id.expire();  // the pass may have made an id
            if (upload_applied == false) forget_after_pass();
        }
    }

    const bool on = g.settings.telemetry_upload;
    if (on == upload_applied) return;
    upload_applied = on;
    const auto dir = settings::config_dir();
    if (!dir) return;
    if (on) {
        const auto log_path = settings::telemetry_path();
        if (!log_path) return;
        log->info("telemetry: upload on, sending unsent events to {}", endpoint.url);
        g.upload_notice = "sending...";
        // A pass still winding down after a switch off ends before the next
        // begins, and the id it leaves goes: the new pass starts under a new one.
        if (uploader) {
            uploader.reset();
            forget_install_id(*dir);
        }
        uploader = telemetry::upload::Uploader::start(*dir, *log_path, endpoint);
    } else {
        // Consent withdrawn, or off at start (maybe switched off in settings.toml
        // while the program was closed): a stored id goes, so a later upload
        // starts under a new one. A running pass sends nothing more, reports so
        // on a later pass, and the id goes once it has ended.
        g.upload_notice.reset();
        if (uploader)
            uploader->request_stop();
        else
            forget_install_id(*dir);
    }
}

void App::telemetry_exit() {
    // Stops a running pass (aborting its request) and joins its thread; one
    // already stopped by switching off leaves its id to be forgotten here.
    const bool switched_off = uploader && upload_applied == false;
    uploader.reset();
    if (switched_off) forget_after_pass();
}

}  // namespace desktop
