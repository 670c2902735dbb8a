#pragma once
// The shared set-up of the in-process window tests (run under xvfb-run): a
// real window and App made by the first resume, settings in a fresh folder.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"

namespace window_test {

namespace fs = std::filesystem;

// Format 0, one note C4 from 0 to 1 s at 120 bpm (480 ticks a quarter).
inline const std::string kMidi = std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14) +
                          std::string("MTrk\0\0\0\x0D\0\x90\x3C\x64\x87\x40\x80\x3C\0\0\xFF\x2F\0", 21);

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop::log::install();
        auto started = desktop::window::init();
        ASSERT_TRUE(started.has_value()) << "needs an X display (run under xvfb-run): " << started.error();
    }
    static void TearDownTestSuite() { desktop::window::terminate(); }

    void SetUp() override {
        dir = fs::temp_directory_path() / ("window-test-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        before_resume();
        ASSERT_TRUE(app.resumed(loop).has_value());
        ASSERT_TRUE(app.gpu.has_value());
    }
    void TearDown() override {
        app.exiting();
        fs::remove_all(dir);
    }
    // What a test sets up before the first resume (e.g. its MIDI port library).
    virtual void before_resume() {}
    fs::path file(const std::string& name, const std::string& bytes) {
        const auto p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::optional<fs::path> pending_path() const {
        if (!app.gpu->pending) return std::nullopt;
        if (auto* open = std::get_if<desktop::panel::Action::OpenPath>(&app.gpu->pending->value)) return open->path;
        return std::nullopt;
    }

    fs::path dir;
    desktop::App app;
    desktop::EventLoop loop;
};


}  // namespace window_test
