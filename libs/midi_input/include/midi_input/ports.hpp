#pragma once
// The MIDI port library that live input sits on: open sequencer clients, list
// ports and their names, connect an input port with a callback, open an
// output connection and send on it. The real implementation is the ALSA
// sequencer (`alsa()`); tests provide a fake of their own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace midi_input::ports {

// A port's sequencer address.
struct PortId {
    int client = 0;
    int port = 0;
    // "client:port" in decimal, e.g. "20:0".
    std::string text() const { return std::to_string(client) + ":" + std::to_string(port); }
    friend bool operator==(const PortId&, const PortId&) = default;
};

// Called on the library's own receiving thread, once per complete message,
// status byte first.
using InputCallback = std::function<void(std::span<const std::uint8_t>)>;
// Called on the same thread, in order with the messages, when the library's
// input buffer overflowed: messages arriving about then were lost.
using OverflowCallback = std::function<void()>;

// An open input connection. Destroying it closes it: its thread is stopped
// and joined, its port and subscription are removed, and the callback is
// never called again once the destructor returns.
class InputConnection {
public:
    virtual ~InputConnection() = default;
    // False once the subscription to the connected port no longer exists
    // (the device went away, even if a port with the same address came back).
    virtual bool alive() const = 0;
};

// An open output connection; destroying it closes the connection and its client.
class OutputConnection {
public:
    virtual ~OutputConnection() = default;
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;
};

// An open client for input. Destroying it closes the client, unless a
// successful connect() handed it over to the connection.
class InputClient {
public:
    virtual ~InputClient() = default;
    // Drop system exclusive, timing (clock, tick, quarter frames) and active
    // sensing before they reach any callback.
    virtual void ignore_system_messages() = 0;
    // Ports that can be read from, in the library's order.
    virtual std::vector<PortId> ports() const = 0;
    virtual std::expected<std::string, std::string> port_name(PortId port) const = 0;
    // Creates an input port named `port_name`, subscribes it to `port` and
    // starts delivering messages to `callback` and overflows to `overflow`. On
    // success the client is spent.
    virtual std::expected<std::unique_ptr<InputConnection>, std::string> connect(
        PortId port, const std::string& port_name, InputCallback callback, OverflowCallback overflow) = 0;
};

class OutputClient {
public:
    virtual ~OutputClient() = default;
    // Ports that can be written to, in the library's order.
    virtual std::vector<PortId> ports() const = 0;
    virtual std::expected<std::string, std::string> port_name(PortId port) const = 0;
    // On success the client is spent.
    virtual std::expected<std::unique_ptr<OutputConnection>, std::string> connect(PortId port,
                                                                                  const std::string& port_name) = 0;
};

class PortLibrary {
public:
    virtual ~PortLibrary() = default;
    virtual std::expected<std::unique_ptr<InputClient>, std::string> open_input(const std::string& client_name) = 0;
    virtual std::expected<std::unique_ptr<OutputClient>, std::string> open_output(const std::string& client_name) = 0;
};

// The ALSA sequencer.
std::shared_ptr<PortLibrary> alsa();

}  // namespace midi_input::ports
