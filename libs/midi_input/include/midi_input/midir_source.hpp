#pragma once
// The live MIDI backend on the port library (the ALSA sequencer in the
// program): one sequencer client, input port and receiving thread per
// connected device, all feeding one unbounded channel that the main thread
// drains. Also the loopback output used to measure round-trip latency.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "midi_input/live.hpp"
#include "midi_input/ports.hpp"

namespace midi_input::midir_source {

// An unbounded multi-producer channel. The source keeps a sender for its whole
// life, so the receiving end never sees it closed.
class Channel {
public:
    void send(const live::Received& r) {
        std::lock_guard lock(mutex_);
        queue_.push_back(r);
    }
    void drain(std::vector<live::Received>& out) {
        std::lock_guard lock(mutex_);
        out.insert(out.end(), queue_.begin(), queue_.end());
        queue_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<live::Received> queue_;
};
using Sender = std::shared_ptr<Channel>;
using Receiver = std::shared_ptr<Channel>;

struct Connection {
    std::string device;  // the Device.id it was made for
    std::unique_ptr<ports::InputConnection> input;  // its callback owns a sender and the source id
};

class MidirSource final : public live::MidiSource {
public:
    // On the ALSA sequencer; LiveError::Unavailable when it cannot be opened.
    static std::expected<std::unique_ptr<MidirSource>, live::LiveError> create(const std::string& client);
    // On any port library (tests pass a fake).
    static std::expected<std::unique_ptr<MidirSource>, live::LiveError> create(
        std::shared_ptr<ports::PortLibrary> library, const std::string& client);
    ~MidirSource() override;

    std::vector<live::Device> devices() const override;
    std::expected<std::uint16_t, live::LiveError> connect(const live::Device& device) override;
    bool disconnect(const std::string& id) override;
    void drain(std::vector<live::Received>& out) override;

    std::string client;
    std::vector<Connection> connections;
    Sender sender;
    Receiver receiver;
    std::uint16_t next_source = 0;

private:
    MidirSource(std::shared_ptr<ports::PortLibrary> library, std::string client);
    std::expected<std::unique_ptr<ports::InputClient>, live::LiveError> input() const;
    std::shared_ptr<ports::PortLibrary> library_;
};

// Turns one raw message into a record, if it is a note-on, note-off or
// sustain message; everything else gives none. Runs on the receiving thread.
std::optional<live::Received> decode(std::span<const std::uint8_t> message, std::uint16_t source,
                                     std::chrono::steady_clock::time_point at);

class Loopback {
public:
    // Connects to the first output port whose lower-cased display name holds
    // the lower-cased filter (an empty filter takes the first port).
    static std::expected<Loopback, live::LiveError> open(const std::string& client, const std::string& filter);
    static std::expected<Loopback, live::LiveError> open(std::shared_ptr<ports::PortLibrary> library,
                                                         const std::string& client, const std::string& filter);
    // Sends one complete message.
    std::expected<void, live::LiveError> send(std::span<const std::uint8_t> message);

    std::unique_ptr<ports::OutputConnection> output;
    std::string port;  // display name of the connected port, as the library gave it
};

}  // namespace midi_input::midir_source
