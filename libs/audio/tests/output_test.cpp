// The output stream's one reported error: the device going away, which SDL
// announces as an event. SDL's "dummy" driver stands in for a device, and the
// test raises the event SDL would raise for an unplugged one.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/preview.hpp"
#include "base/log.hpp"
#include "sound_fixture.hpp"
#include "timeline/timeline.hpp"

namespace {

using namespace audio_test;
using namespace std::chrono_literals;

void removed(Uint32 which, bool capture) {
    SDL_Event e{};
    e.type = SDL_AUDIODEVICEREMOVED;
    e.adevice.which = which;
    e.adevice.iscapture = capture ? 1 : 0;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

// Removal events for every device id SDL hands out, output and capture, and
// for a device that was never opened (id 0).
void remove_every_device() {
    for (Uint32 id = 0; id <= 16; ++id)
        for (bool capture : {false, true}) removed(id, capture);
}

std::vector<std::string> stream_errors(spdlog::sinks::ringbuffer_sink_mt& sink) {
    std::vector<std::string> out;
    for (const auto& l : sink.last_raw()) {
        std::string line(l.payload.data(), l.payload.size());
        if (line.find("stream error") != std::string::npos) out.push_back(std::move(line));
    }
    return out;
}

}  // namespace

TEST(Output, ALostDeviceIsAStreamErrorOfTheStreamThatHadItOpen) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::string error;
    ASSERT_TRUE(audio::init_output(error)) << error;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto log = base::log::named("audio::output");
    log->sinks().push_back(sink);
    {
        TempDir dir;
        audio::Preview p = audio::Preview::open(write_font(dir).string(), timeline::Timeline{}, 1.0f);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::holds_alternative<audio::Loading>(p.status()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(std::holds_alternative<audio::Ready>(p.status()));

        remove_every_device();
        EXPECT_EQ(stream_errors(*sink), std::vector<std::string>{"audio: stream error: the output device was removed"});
        EXPECT_TRUE(std::holds_alternative<audio::Ready>(p.status()));  // the stream runs on as far as SDL lets it

        // The queue the events also went to is emptied by the shell's pass.
        EXPECT_GT(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
        audio::drain_output_events();
        EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
    }
    // A closed stream no longer watches.
    remove_every_device();
    EXPECT_EQ(stream_errors(*sink), std::vector<std::string>{"audio: stream error: the output device was removed"});
    auto& sinks = log->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    audio::drain_output_events();
    audio::quit_output();
    ::unsetenv("SDL_AUDIODRIVER");
}
