#include "output.hpp"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include "audio/preview.hpp"

namespace audio::output {
namespace {

void callback(void* user, Uint8* stream, int len) {
    auto* t = static_cast<Stream::Target*>(user);
    t->fill(t->user, reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
}

}  // namespace

std::expected<Stream, Error> Stream::open(Fill fill, void* user) {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return std::unexpected(Error::NoDevice());
    auto target = std::make_unique<Target>(Target{fill, user});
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
    return Stream(dev, Format{static_cast<std::uint32_t>(have.freq), have.channels, have.samples},
                  std::move(target));
}

Stream::~Stream() {
    if (device_ != 0) SDL_CloseAudioDevice(device_);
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
    // SDL must not install its own SIGINT/SIGTERM handlers: the shell has its own.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = SDL_GetError();
        return false;
    }
    return true;
}

void quit_output() { SDL_Quit(); }

}  // namespace audio
