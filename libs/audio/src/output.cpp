#include "output.hpp"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include "audio/preview.hpp"
#include "base/log.hpp"

namespace audio::output {
namespace {

void callback(void* user, Uint8* stream, int len) {
    auto* t = static_cast<Stream::Target*>(user);
    t->fill(t->user, reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
}

// SDL's stream error: it announces an open device that went away (unplugged
// USB audio) as an event, which SDL hands to this watch on the thread that
// raised it, before it is queued. Each stream watches for its own device.
int device_watch(void* user, SDL_Event* event) {
    const auto* t = static_cast<const Stream::Target*>(user);
    if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 && event->adevice.which == t->device) {
        static const auto log = base::log::named("audio::output");
        log->warn("audio: stream error: {}", "the output device was removed");
    }
    return 1;
}

}  // namespace

std::expected<Stream, Error> Stream::open(Fill fill, void* user) {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return std::unexpected(Error::NoDevice());
    auto target = std::make_unique<Target>(Target{fill, user, 0});
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = callback;
    want.userdata = target.get();
    SDL_AudioSpec have{};
    // Never SDL_AUDIO_ALLOW_SAMPLES_CHANGE: SDL 2.26 then overruns its own buffer.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (dev != 0 && (have.freq < 16000 || have.freq > 96000)) {
        SDL_CloseAudioDevice(dev);
        dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    }
    if (dev == 0) {
        std::string error = SDL_GetError();
        if (SDL_GetNumAudioDevices(0) <= 0) return std::unexpected(Error::NoDevice());
        return std::unexpected(Error::Output(std::move(error)));
    }
    target->device = dev;
    SDL_AddEventWatch(device_watch, target.get());
    return Stream(dev, Format{static_cast<std::uint32_t>(have.freq), have.channels, have.samples},
                  std::move(target));
}

Stream::~Stream() {
    if (device_ == 0) return;
    SDL_DelEventWatch(device_watch, target_.get());  // returns once no watch of ours runs
    SDL_CloseAudioDevice(device_);
}

void Stream::start() { SDL_PauseAudioDevice(device_, 0); }

std::string Stream::describe() const {
    const char* driver = SDL_GetCurrentAudioDriver();
    return fmt::format("audio: output {} through {}, {} Hz, {} ch, {} buffer", "unnamed", driver ? driver : "none",
                       format_.rate, format_.channels, fmt::format("{} frames", format_.frames));
}

}  // namespace audio::output

namespace audio {

bool init_output(std::string& error) {
    // SDL must not install its own SIGINT/SIGTERM handlers (its events subsystem
    // would): the shell has its own. Set before anything of SDL starts.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Events too: SDL reports a lost output device only as an event.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
        error = SDL_GetError();
        return false;
    }
    return true;
}

void drain_output_events() {
    // Streams see their device's events as they are raised (device_watch);
    // what piles up in SDL's queue meanwhile (devices added and removed) is let go.
    if (SDL_WasInit(SDL_INIT_EVENTS) == 0) return;
    SDL_Event events[32];
    while (SDL_PeepEvents(events, 32, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
    }
}

void quit_output() { SDL_Quit(); }

}  // namespace audio
