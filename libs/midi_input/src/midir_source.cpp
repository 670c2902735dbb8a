#include "midi_input/midir_source.hpp"

#include "codec.hpp"
#include "midi_input/event.hpp"

namespace midi_input::midir_source {

using live::Device;
using live::LiveError;
using live::Received;

std::optional<Received> decode(std::span<const std::uint8_t> message, std::uint16_t source,
                               std::chrono::steady_clock::time_point at) {
    if (message.empty()) return std::nullopt;
    // The data bytes run up to the next status byte; running status is not
    // supported, so a message starting with a data byte is dropped.
    std::size_t n = 1;
    while (n < message.size() && !(message[n] & 0x80)) ++n;
    const auto m = codec::decode_live(message[0], message.subspan(1, n - 1));
    if (!m) return std::nullopt;
    Received r{at, source, 0, m->a, 0, m->channel};
    switch (m->message) {
        case codec::Message::NoteOn:
            r.kind = m->b > 0 ? EventKind::NoteOn : EventKind::NoteOff;
            r.velocity = m->b;
            break;
        case codec::Message::NoteOff: r.kind = EventKind::NoteOff; break;
        case codec::Message::Controller:
            if (m->a != 64) return std::nullopt;
            r.kind = EventKind::Pedal;
            r.key = m->b;
            break;
        default: return std::nullopt;
    }
    return r;
}

MidirSource::MidirSource(std::shared_ptr<ports::PortLibrary> library, std::string name)
    : client(std::move(name)), sender(std::make_shared<Channel>()), receiver(sender), library_(std::move(library)) {}

MidirSource::~MidirSource() {
    // Close every connection (joining its thread) while the channel is still here.
    connections.clear();
}

std::expected<std::unique_ptr<MidirSource>, LiveError> MidirSource::create(const std::string& client) {
    return create(ports::alsa(), client);
}

std::expected<std::unique_ptr<MidirSource>, LiveError> MidirSource::create(
    std::shared_ptr<ports::PortLibrary> library, const std::string& client) {
    // Check once that the sequencer can be opened, and close the client again.
    auto probe = library->open_input(client);
    if (!probe) return std::unexpected(LiveError::Unavailable(probe.error()));
    probe->reset();
    return std::unique_ptr<MidirSource>(new MidirSource(std::move(library), client));
}

std::expected<std::unique_ptr<ports::InputClient>, LiveError> MidirSource::input() const {
    auto c = library_->open_input(client);
    if (!c) return std::unexpected(LiveError::Unavailable(c.error()));
    (*c)->ignore_system_messages();
    return std::move(*c);
}

std::vector<Device> MidirSource::devices() const {
    auto c = input();
    if (!c) return {};  // the sequencer went away: every device counts as gone
    std::vector<Device> out;
    for (const ports::PortId& p : (*c)->ports()) {
        auto name = (*c)->port_name(p);
        Device d{p.text(), name ? *name : "unnamed"};
        if (d.name.starts_with(client)) continue;  // the program's own ports
        // A connection whose subscription is gone (the device was unplugged,
        // maybe plugged back under the same address) is dead although its id
        // is listed again. Leaving the id out once makes the auto-connector
        // drop the dead connection; the refresh after that connects it anew.
        const bool dead = std::any_of(connections.begin(), connections.end(), [&](const Connection& k) {
            return k.device == d.id && !k.input->alive();
        });
        if (dead) continue;
        out.push_back(std::move(d));
    }
    return out;
}

std::expected<std::uint16_t, LiveError> MidirSource::connect(const Device& device) {
    auto c = input();
    if (!c) return std::unexpected(c.error());
    const auto all = (*c)->ports();
    const auto port = std::find_if(all.begin(), all.end(), [&](const ports::PortId& p) { return p.text() == device.id; });
    if (port == all.end()) return std::unexpected(LiveError::Missing(device.id));

    const std::uint16_t id = next_source;
    Sender tx = sender;
    auto conn = (*c)->connect(
        *port, client,
        [tx, id](std::span<const std::uint8_t> message) {
            const auto at = std::chrono::steady_clock::now();  // before decoding
            if (auto r = decode(message, id, at)) tx->send(*r);
        },
        [tx, id] {
            Received lost{std::chrono::steady_clock::now(), id};
            lost.overflow = true;
            tx->send(lost);
        });
    if (!conn) return std::unexpected(LiveError::Connect(conn.error()));
    next_source = static_cast<std::uint16_t>(next_source + 1);  // wraps from 65535 to 0
    connections.push_back(Connection{device.id, std::move(*conn)});
    return id;
}

bool MidirSource::disconnect(const std::string& id) {
    const auto it = std::find_if(connections.begin(), connections.end(),
                                 [&](const Connection& k) { return k.device == id; });
    if (it == connections.end()) return false;
    // Destroying the connection stops and joins its thread and releases the callback.
    Connection gone = std::move(*it);
    connections.erase(it);
    gone.input.reset();
    return true;
}

void MidirSource::drain(std::vector<Received>& out) { receiver->drain(out); }

std::expected<Loopback, LiveError> Loopback::open(const std::string& client, const std::string& filter) {
    return open(ports::alsa(), client, filter);
}

std::expected<Loopback, LiveError> Loopback::open(std::shared_ptr<ports::PortLibrary> library,
                                                  const std::string& client, const std::string& filter) {
    auto out = library->open_output(client);
    if (!out) return std::unexpected(LiveError::Unavailable(out.error()));
    const std::string wanted = live::lower(filter);
    for (const ports::PortId& p : (*out)->ports()) {
        auto name = (*out)->port_name(p);
        if (!name) continue;
        if (live::lower(*name).find(wanted) == std::string::npos) continue;
        auto conn = (*out)->connect(p, client);
        if (!conn) return std::unexpected(LiveError::Connect(conn.error()));  // later matches are not tried
        return Loopback{std::move(*conn), *name};
    }
    return std::unexpected(LiveError::Missing(filter));  // the client closes with `out`
}

std::expected<void, LiveError> Loopback::send(std::span<const std::uint8_t> message) {
    auto r = output->send(message);
    if (!r) return std::unexpected(LiveError::Connect(r.error()));
    return {};
}

}  // namespace midi_input::midir_source
