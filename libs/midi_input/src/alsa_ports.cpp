// The port library on the ALSA sequencer.
#include <alsa/asoundlib.h>
#include <cerrno>
#include <poll.h>

#include "base/thread.hpp"
#include "midi_input/ports.hpp"

namespace midi_input::ports {

namespace {

// A port needs both the read and the subscribe-read bits to be listed for input, and the output
// connection's own port gets both so the target can be subscribed to it; kWritable plays the same
// roles the other way round.
constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

// Opens a duplex client on the default sequencer and names it; the caller owns the returned handle
// and must close it.
std::expected<snd_seq_t*, std::string> open_seq(const std::string& name) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0 || !seq)
        return std::unexpected("MIDI support could not be initialized");
    // c_str() would cut the name at the first null byte, so such names are refused, closing the
    // client that was just opened.
    if (name.find('\0') != std::string::npos) {
        snd_seq_close(seq);
        return std::unexpected("client_name must not contain null bytes");
    }
    snd_seq_set_client_name(seq, name.c_str());
    return seq;
}

// Fills `sub` with the route from `sender` to port `own` of our own client.
void set_route(snd_seq_port_subscribe_t* sub, snd_seq_t* seq, PortId sender, int own) {
    // The sequencer address holds client and port as unsigned char, so both numbers are narrowed
    // to fit.
    const snd_seq_addr_t from{static_cast<unsigned char>(sender.client), static_cast<unsigned char>(sender.port)};
    // The destination is this handle's own client id, with the given port of that client.
    const snd_seq_addr_t to{static_cast<unsigned char>(snd_seq_client_id(seq)), static_cast<unsigned char>(own)};
    snd_seq_port_subscribe_set_sender(sub, &from);
    snd_seq_port_subscribe_set_dest(sub, &to);
}

// Every port of every other client whose capabilities include `caps`.
std::vector<PortId> list_ports(snd_seq_t* seq, unsigned caps) {
    std::vector<PortId> out;
    snd_seq_client_info_t* cinfo;
    snd_seq_port_info_t* pinfo;
    // The alloca variants put the info structs on this stack frame, so they need no freeing.
    snd_seq_client_info_alloca(&cinfo);
    snd_seq_port_info_alloca(&pinfo);
    // Starting at -1 makes the first query return the lowest client; each query then moves cinfo
    // on to the next client.
    snd_seq_client_info_set_client(cinfo, -1);
    while (snd_seq_query_next_client(seq, cinfo) >= 0) {
        const int client = snd_seq_client_info_get_client(cinfo);
        if (client == SND_SEQ_CLIENT_SYSTEM) continue;  // timer and announce ports
        snd_seq_port_info_set_client(pinfo, client);
        snd_seq_port_info_set_port(pinfo, -1);
        while (snd_seq_query_next_port(seq, pinfo) >= 0) {
            // Every bit in caps must be present, so a port that is readable but not subscribable
            // is left out.
            if ((snd_seq_port_info_get_capability(pinfo) & caps) != caps) continue;
            out.push_back(PortId{client, snd_seq_port_info_get_port(pinfo)});
        }
    }
    return out;
}

// "client name:port name client:port".
std::expected<std::string, std::string> display_name(snd_seq_t* seq, PortId id) {
    snd_seq_client_info_t* cinfo;
    snd_seq_port_info_t* pinfo;
    snd_seq_client_info_alloca(&cinfo);
    snd_seq_port_info_alloca(&pinfo);
    // The "any" variants look up other clients' info by number.
    if (snd_seq_get_any_client_info(seq, id.client, cinfo) < 0) return std::unexpected("could not get client info");
    if (snd_seq_get_any_port_info(seq, id.client, id.port, pinfo) < 0) return std::unexpected("could not get port info");
    // For example "Synth:Port 1 20:0".
    return std::string(snd_seq_client_info_get_name(cinfo)) + ":" + snd_seq_port_info_get_name(pinfo) + " " +
           id.text();
}

// Once constructed, owns the sequencer handle, its own port, the subscription and the decoder. A
// thread reads events from the handle, drops the filtered ones and passes each decoded message to
// the callback.
class AlsaInputConnection final : public InputConnection {
public:
    AlsaInputConnection(snd_seq_t* seq, int port, PortId sender, snd_midi_event_t* decoder, bool ignore,
                        InputCallback cb, OverflowCallback overflow)
        : seq_(seq),
          port_(port),
          sender_(sender),
          decoder_(decoder),
          ignore_(ignore),
          callback_(std::move(cb)),
          overflow_(std::move(overflow)) {}
    // The thread captures this; connect keeps the object inside a unique_ptr, so its address stays
    // fixed while the thread runs.
    std::expected<void, std::string> start() {
        auto thread = base::thread::Thread::start("midi-input", [this](const base::thread::Stop& stop) { run(stop); });
        if (!thread) return std::unexpected("could not start ALSA input handler thread");
        thread_ = std::move(*thread);
        return {};
    }
    ~AlsaInputConnection() override {
        // The callback is never called again once the thread is joined.
        thread_.stop();
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        // The route is rebuilt from the stored sender and port, so it matches the one connect
        // subscribed.
        set_route(sub, seq_, sender_, port_);
        snd_seq_unsubscribe_port(seq_, sub);
        snd_seq_delete_simple_port(seq_, port_);
        snd_midi_event_free(decoder_);
        snd_seq_close(seq_);
    }
    bool alive() const override {
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        set_route(sub, seq_, sender_, port_);
        // Zero means the sequencer still holds this exact sender-to-port subscription.
        return snd_seq_get_port_subscription(seq_, sub) == 0;
    }

private:
    // Timing, system-exclusive and sensing events are dropped only after ignore_system_messages
    // was called; subscription notices arriving on the port are always dropped, as they are not
    // MIDI data.
    bool skip(const snd_seq_event_t* ev) const {
        switch (ev->type) {
            case SND_SEQ_EVENT_SYSEX:
            case SND_SEQ_EVENT_CLOCK:
            case SND_SEQ_EVENT_TICK:
            case SND_SEQ_EVENT_QFRAME:
            case SND_SEQ_EVENT_SENSING: return ignore_;
            case SND_SEQ_EVENT_PORT_SUBSCRIBED:
            case SND_SEQ_EVENT_PORT_UNSUBSCRIBED: return true;
            default: return false;
        }
    }
    // Waits on the stop descriptor together with the sequencer's descriptors, so a stop request
    // wakes the wait. Because the handle is nonblocking, the inner loop drains every queued event
    // and then returns to poll.
    void run(const base::thread::Stop& stop) {
        const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        // Slot 0 holds the stop descriptor; the sequencer's n descriptors follow it.
        std::vector<pollfd> fds(static_cast<std::size_t>(n) + 1);
        fds[0] = pollfd{stop.fd(), POLLIN, 0};
        snd_seq_poll_descriptors(seq_, fds.data() + 1, static_cast<unsigned>(n), POLLIN);
        // One buffer is reused for every message, so the span passed to the callback is valid only
        // during that call.
        std::uint8_t buffer[512];
        for (;;) {
            // An interrupted wait is simply repeated; any other poll failure ends the thread.
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            // Checked after every wakeup and before any read, so no further event is read once the
            // stop request is seen.
            if (stop.requested()) return;
            for (;;) {
                snd_seq_event_t* ev = nullptr;
                const int got = snd_seq_event_input(seq_, &ev);
                if (got == -ENOSPC) {
                    // The sequencer's input buffer overran in a dense burst and
                    // was emptied: say so, then read on.
                    overflow_();
                    continue;
                }
                // With nonblocking input, an empty queue gives a negative code, which ends the
                // drain.
                if (got < 0 || !ev) break;
                if (skip(ev)) continue;
                // Turns the sequencer event back into raw bytes, status byte first; a zero or
                // negative length means no callback for this event.
                const long len = snd_midi_event_decode(decoder_, buffer, sizeof buffer, ev);
                if (len > 0) callback_(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(len)));
            }
        }
    }

    snd_seq_t* seq_;
    int port_;
    PortId sender_;
    snd_midi_event_t* decoder_;
    bool ignore_;
    InputCallback callback_;
    OverflowCallback overflow_;
    base::thread::Thread thread_;
};

// Holds the handle until connect hands it to a connection; after that seq_ is null and the
// destructor leaves the handle alone.
class AlsaInputClient final : public InputClient {
public:
    explicit AlsaInputClient(snd_seq_t* seq) : seq_(seq) {}
    ~AlsaInputClient() override {
        if (seq_) snd_seq_close(seq_);
    }
    // Read only when connect builds the connection; a call after a successful connect has no
    // effect.
    void ignore_system_messages() override { ignore_ = true; }
    std::vector<PortId> ports() const override { return list_ports(seq_, kReadable); }
    std::expected<std::string, std::string> port_name(PortId port) const override { return display_name(seq_, port); }

    std::expected<std::unique_ptr<InputConnection>, std::string> connect(PortId port, const std::string& port_name,
                                                                       InputCallback callback,
                                                                       OverflowCallback overflow) override {
        if (port_name.find('\0') != std::string::npos) return std::unexpected("port_name must not contain null bytes");
        // The own port is writable so the sender's events can be delivered into it.
        const int own = snd_seq_create_simple_port(seq_, port_name.c_str(), kWritable,
                                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (own < 0) return std::unexpected("could not create ALSA input port");
        snd_seq_port_subscribe_t* sub;
        snd_seq_port_subscribe_alloca(&sub);
        set_route(sub, seq_, port, own);
        // If the subscription fails, the port just made is deleted and the client stays open, so
        // connect can be tried again.
        if (snd_seq_subscribe_port(seq_, sub) < 0) {
            snd_seq_delete_simple_port(seq_, own);
            return std::unexpected("could not create ALSA input subscription");
        }
        // undo captures sub and own by reference and reverses both steps for the failure below.
        auto undo = [&] {
            snd_seq_unsubscribe_port(seq_, sub);
            snd_seq_delete_simple_port(seq_, own);
        };
        snd_midi_event_t* decoder = nullptr;
        if (snd_midi_event_new(1024, &decoder) < 0) {
            undo();
            return std::unexpected("could not create ALSA input port");
        }
        // With this set, the decoder writes a status byte on every message instead of relying on
        // running status, which lets the callback see each message whole.
        snd_midi_event_no_status(decoder, 1);  // every message with its status byte
        // Nonblocking mode lets run drain the queue without blocking in the read; it is set only
        // once the setup steps have succeeded.
        snd_seq_nonblock(seq_, 1);
        auto conn = std::make_unique<AlsaInputConnection>(seq_, own, port, decoder, ignore_, std::move(callback),
                                                          std::move(overflow));
        seq_ = nullptr;  // the connection owns the client now and cleans up on failure too
        // If the thread fails to start, conn is destroyed on return and its destructor releases
        // the port, subscription, decoder and handle; the client is spent either way.
        if (auto started = conn->start(); !started) return std::unexpected(started.error());
        return conn;
    }

private:
    snd_seq_t* seq_;
    bool ignore_ = false;
};

class AlsaOutputConnection final : public OutputConnection {
public:
    AlsaOutputConnection(snd_seq_t* seq, int port, snd_midi_event_t* encoder)
        : seq_(seq), port_(port), encoder_(encoder) {}
    ~AlsaOutputConnection() override {
        snd_midi_event_free(encoder_);
        snd_seq_delete_simple_port(seq_, port_);
        snd_seq_close(seq_);
    }
    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        // Resetting drops any partial message left from an earlier call, so each send starts
        // fresh.
        snd_midi_event_reset_encode(encoder_);
        std::size_t pos = 0;
        while (pos < message.size()) {
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            // The encoder may take bytes over several calls before it completes an event, and a
            // span holding several messages yields several events.
            const long used = snd_midi_event_encode(encoder_, message.data() + pos,
                                                    static_cast<long>(message.size() - pos), &ev);
            // A call that consumes nothing would loop forever, so it counts as a failure too.
            if (used <= 0) return std::unexpected("could not encode MIDI message");
            pos += static_cast<std::size_t>(used);
            if (ev.type == SND_SEQ_EVENT_NONE) continue;  // incomplete: more bytes needed
            snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port_));
            // The source is the own port, and the subscribers flag addresses every port subscribed
            // to it, which includes the one connected in connect.
            snd_seq_ev_set_subs(&ev);
            // Direct events are delivered at once instead of being scheduled on a queue.
            snd_seq_ev_set_direct(&ev);
            if (snd_seq_event_output_direct(seq_, &ev) < 0) return std::unexpected("could not send MIDI message");
        }
        return {};
    }

private:
    snd_seq_t* seq_;
    int port_;
    snd_midi_event_t* encoder_;
};

class AlsaOutputClient final : public OutputClient {
public:
    explicit AlsaOutputClient(snd_seq_t* seq) : seq_(seq) {}
    ~AlsaOutputClient() override {
        if (seq_) snd_seq_close(seq_);
    }
    std::vector<PortId> ports() const override { return list_ports(seq_, kWritable); }
    std::expected<std::string, std::string> port_name(PortId port) const override { return display_name(seq_, port); }
    std::expected<std::unique_ptr<OutputConnection>, std::string> connect(PortId port,
                                                                        const std::string& port_name) override {
        if (port_name.find('\0') != std::string::npos) return std::unexpected("port_name must not contain null bytes");
        // The own port is readable, and connect_to subscribes the target port to it.
        const int own = snd_seq_create_simple_port(seq_, port_name.c_str(), kReadable,
                                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (own < 0) return std::unexpected("could not create ALSA output port");
        if (snd_seq_connect_to(seq_, own, port.client, port.port) < 0) {
            snd_seq_delete_simple_port(seq_, own);
            return std::unexpected("could not create ALSA output subscription");
        }
        snd_midi_event_t* encoder = nullptr;
        // On failure the own port is deleted and the client keeps its handle.
        if (snd_midi_event_new(1024, &encoder) < 0) {
            snd_seq_delete_simple_port(seq_, own);
            return std::unexpected("could not create ALSA output port");
        }
        auto conn = std::make_unique<AlsaOutputConnection>(seq_, own, encoder);
        // From here on the connection closes the handle; this client is spent.
        seq_ = nullptr;
        return conn;
    }

private:
    snd_seq_t* seq_;
};

// Each open call creates a fresh sequencer client; the library object itself holds no state.
class AlsaLibrary final : public PortLibrary {
public:
    std::expected<std::unique_ptr<InputClient>, std::string> open_input(const std::string& name) override {
        auto seq = open_seq(name);
        if (!seq) return std::unexpected(seq.error());
        return std::make_unique<AlsaInputClient>(*seq);
    }
    std::expected<std::unique_ptr<OutputClient>, std::string> open_output(const std::string& name) override {
        auto seq = open_seq(name);
        if (!seq) return std::unexpected(seq.error());
        return std::make_unique<AlsaOutputClient>(*seq);
    }
};

}  // namespace

std::shared_ptr<PortLibrary> alsa() { return std::make_shared<AlsaLibrary>(); }

}  // namespace midi_input::ports
