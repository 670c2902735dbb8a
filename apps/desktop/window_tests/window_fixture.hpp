#pragma once
// The shared set-up of the in-process window tests (run under e2e/xvfb.sh): a
// real window and App made by the first resume, settings in a fresh folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "filetest/temp_dir.hpp"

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
        ASSERT_TRUE(started.has_value()) << "needs an X display (run under e2e/xvfb.sh): " << started.error();
    }
    static void TearDownTestSuite() { desktop::window::terminate(); }

    void SetUp() override {
        prepare();
        before_resume();
        resume();
    }
    void TearDown() override { app.exiting(); }
    // The settings in the test's own folder.
    void prepare() {
        fs::create_directories(dir / "config");
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    // What a test sets up before the first resume (e.g. its MIDI port library).
    virtual void before_resume() {}
    // The first resume: the window, the Gpu and what the command line asked for.
    // A fixture whose tests set things up first calls it later itself.
    void resume() {
        ASSERT_TRUE(app.resumed(loop).has_value());
        ASSERT_TRUE(app.gpu.has_value());
    }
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

    // A primary click at (x, y) as the window glue delivers it: move, press,
    // release, with `pass` drawn after each so the toolkit sees every step in a
    // frame of its own.
    template <class Pass>
    void click(double x, double y, Pass&& pass) {
        app.on_cursor(x, y);
        pass();
        app.on_mouse_button(0, true);
        pass();
        app.on_mouse_button(0, false);
        pass();
    }

    filetest::TempDir tmp{"nivra-window-test"};
    const fs::path dir = tmp.path();
    desktop::App app;
    desktop::EventLoop loop;
};


}  // namespace window_test
