#pragma once
// Live MIDI input: the records and errors of live input, the interface of a
// live backend, and the auto-connector that keeps connections in step with
// the ports that exist.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace midi_input::live {

struct Device {
    std::string id;    // sequencer address "client:port", e.g. "20:0"
    std::string name;  // display name, or "unnamed"
    friend bool operator==(const Device&, const Device&) = default;
};

// One live message, stamped on the receiving thread when it arrived.
struct Received {
    std::chrono::steady_clock::time_point at;
    std::uint16_t source = 0;  // id of the connection that received it
    std::uint8_t kind = 0;     // EventKind
    std::uint8_t key = 0;      // key, or the controller value of a pedal message
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    // Not a message: the connection's input overflowed at `at` and messages
    // were lost (note-offs among them); kind, key, velocity and channel are 0.
    bool overflow = false;
    friend bool operator==(const Received&, const Received&) = default;
};

class LiveError {
public:
    enum class Kind { Unavailable, Connect, Missing };
    static LiveError Unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
    static LiveError Connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static LiveError Missing(std::string id) { return {Kind::Missing, std::move(id)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;
    friend bool operator==(const LiveError&, const LiveError&) = default;

private:
    LiveError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

struct Change {
    enum class Kind { Connected, Disconnected, Failed };
    Kind kind = Kind::Connected;
    Device device;
    std::uint16_t source = 0;  // Connected, Disconnected
    std::string error;         // Failed: the error's display text

    static Change Connected(Device d, std::uint16_t id) { return {Kind::Connected, std::move(d), id, {}}; }
    static Change Disconnected(Device d, std::uint16_t id) { return {Kind::Disconnected, std::move(d), id, {}}; }
    static Change Failed(Device d, std::string e) { return {Kind::Failed, std::move(d), 0, std::move(e)}; }
    friend bool operator==(const Change&, const Change&) = default;
};

// A live MIDI backend.
class MidiSource {
public:
    virtual ~MidiSource() = default;
    // The input ports present now, in the library's order, minus the program's own.
    virtual std::vector<Device> devices() const = 0;
    // Opens a connection; returns its new source id.
    virtual std::expected<std::uint16_t, LiveError> connect(const Device& device) = 0;
    // Closes the connection made for this device id; false when there was none.
    virtual bool disconnect(const std::string& id) = 0;
    // Appends every waiting record, oldest first, without blocking or clearing `out`.
    virtual void drain(std::vector<Received>& out) = 0;
};

class AutoConnect {
public:
    // The filter is lower-cased; empty after that means no filter.
    explicit AutoConnect(std::optional<std::string> filter = std::nullopt);

    // One pass: disconnect devices that are gone, connect new wanted ones.
    // The changes come sorted by device id, byte by byte.
    std::vector<Change> refresh(MidiSource& source);

    std::optional<std::string> filter;
    std::map<std::string, std::pair<Device, std::uint16_t>> connected;
};

// Unicode lower-casing per code point (simple case mapping); bytes that are
// not valid UTF-8 are kept as they are.
std::string lower(std::string_view text);

}  // namespace midi_input::live
