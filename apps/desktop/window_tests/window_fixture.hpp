#pragma once
// The shared set-up of the in-process window tests (run under e2e/xvfb.sh): a
// real window and App made by the first resume, settings in a fresh folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "filetest/temp_dir.hpp"

namespace window_test {

namespace fs = std::filesystem;

// Format 0, one note C4 from 0 to 1 s at 120 bpm (480 ticks a quarter).
inline const std::string kMidi = std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14) +
                          std::string("MTrk\0\0\0\x0D\0\x90\x3C\x64\x87\x40\x80\x3C\0\0\xFF\x2F\0", 21);

// What every log target said during a test, in order. One sink for the whole
// process, put on every logger when a suite starts (before any window or
// thread exists) and never taken off or replaced: while a test runs, any
// thread may be logging, or copying the default logger's sinks to make a new
// target, so a logger's sinks are changed only while no other thread runs.
// Each test starts it empty.
class LogLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        std::string target;
        std::string text;  // the message alone, without time, level or target
    };

    // The lines since the test began or the last `take`, of the given targets
    // (of every target when none is given).
    std::vector<std::string> texts(std::initializer_list<std::string_view> targets = {}) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Line& l : lines_)
            if (targets.size() == 0 || std::find(targets.begin(), targets.end(), l.target) != targets.end())
                out.push_back(l.text);
        return out;
    }
    bool has(std::string_view text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text == text; });
    }
    // Like `texts`, and forgets every line, so the next call sees only what follows.
    std::vector<std::string> take(std::initializer_list<std::string_view> targets = {}) {
        auto out = texts(targets);
        clear();
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // The process's one instance.
    static LogLines& instance() { return *shared(); }
    // Puts it on every logger that exists, the default one included, from
    // which later targets are made. Call only while no other thread runs.
    static void install() {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
            auto& sinks = logger->sinks();
            if (std::find(sinks.begin(), sinks.end(), shared()) == sinks.end()) sinks.push_back(shared());
        });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    static const std::shared_ptr<LogLines>& shared() {
        static const auto sink = std::make_shared<LogLines>();
        return sink;
    }

    std::vector<Line> lines_;
};

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop::log::install();  // a new default logger: the lines go on it before any thread starts
        LogLines::install();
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
    // The settings in the test's own folder, and no line logged yet.
    void prepare() {
        lines.clear();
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

    LogLines& lines = LogLines::instance();
    filetest::TempDir tmp{"nivra-window-test"};
    const fs::path dir = tmp.path();
    desktop::App app;
    desktop::EventLoop loop;
};


}  // namespace window_test
