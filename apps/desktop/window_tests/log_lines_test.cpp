// Lines the window's set-up and the stream step write to the log, as a user
// reading the log sees them.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <string>
#include <vector>

#include "window_fixture.hpp"

namespace {

class LogLines : public window_test::WindowTest {
protected:
    // Listening from before the first resume, which logs the render loop's clock.
    void before_resume() override { desktop::log::desktop()->sinks().push_back(lines); }
    void TearDown() override {
        auto& sinks = desktop::log::desktop()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
        window_test::WindowTest::TearDown();
    }
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const auto& l : lines->last_raw()) out.emplace_back(l.payload.data(), l.payload.size());
        return out;
    }
    bool logs(const std::string& line) const {
        const auto all = logged();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

TEST_F(LogLines, RenderClockAndStreamStop) {
    EXPECT_TRUE(logs("render loop: own clock at 60.0 fps (16.67 ms), independent of frame callbacks"));

    app.gpu->settings.stream = true;
    app.stream_step();
    ASSERT_TRUE(app.gpu->stream);
    EXPECT_TRUE(logs("stream: pipewire started; add a Screen Capture (PipeWire) source in window mode and pick "
                     "\"Nivra\"; the window is the output and its alpha survives"));
    app.gpu->settings.stream = false;
    app.stream_step();
    EXPECT_TRUE(logs("stream: pipewire stopped, last frame published blank"));
}

}  // namespace
