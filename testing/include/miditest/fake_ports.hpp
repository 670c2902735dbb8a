/*
 * Stands in for the MIDI port library over one World object that the test fills and drives.
 * Library opens input and output clients on that World. A client's connect yields a connection,
 * and World's feed, overflow and drop_subscriptions reach every open input connection of a port.
 * Each InputConn drains its own inbox on its own thread, calling the user's callbacks off the test
 * thread. open_clients counts live clients and connections. A client that connects hands its count
 * to the connection (spent_), and the connection gives it back when destroyed. World::mutex guards
 * every World field.
 */
#pragma once
// A port library for tests: ports and their names are set by the test, and
// every input connection runs a receiving thread of its own that delivers
// the messages the test feeds it, as the real library's threads do.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "midi_input/ports.hpp"

namespace fake {

using midi_input::ports::InputCallback;
using midi_input::ports::OverflowCallback;
using midi_input::ports::PortId;

struct Port {
    PortId id;
    std::optional<std::string> name;  // none: the name cannot be read
};

class InputConn;

// Shared state the test sets and inspects; lock mutex before touching any field from another
// thread.
struct World {
    std::mutex mutex;
    bool available = true;
    std::vector<Port> inputs, outputs;
    // Looked up by both input and output connect; an entry makes connecting to that port fail with
    // the given text.
    std::map<std::string, std::string> connect_errors;  // port id -> library error text
    std::string send_error;
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::string> output_connected;          // display names, in order of connection
    std::map<std::string, std::vector<InputConn*>> connections;  // port id -> open connections
    // Raised by each successful Library open and lowered when the client, or the connection it
    // became, is destroyed. It is back to its start value once everything is released.
    int open_clients = 0;
    bool ignore_requested = false;
    std::vector<std::string> client_names;

    // Delivers a message to every open connection of a port (from any thread).
    void feed(const std::string& port, std::vector<std::uint8_t> message);
    // The port's input buffer overflows: every open connection reports it, in
    // order with the messages fed before and after.
    void overflow(const std::string& port);
    // The device went away (and maybe came back): its subscriptions are gone.
    void drop_subscriptions(const std::string& port);
};

// One input connection: messages are queued by put and delivered by run on a thread of its own, in
// the order fed.
class InputConn final : public midi_input::ports::InputConnection {
public:
    InputConn(World& w, std::string port, InputCallback cb, OverflowCallback overflow)
        : world_(w), port_(std::move(port)), cb_(std::move(cb)), overflow_(std::move(overflow)) {
        // Started in the body, so the mutex, condition variable and inbox are all built before
        // run() can use them.
        thread_ = std::thread([this] { run(); });
    }
    // Unregisters first, so World can no longer queue to it, then stops and joins the thread.
    // Items still queued when stop_ is seen are dropped undelivered.
    ~InputConn() override {
        {
            std::lock_guard lock(world_.mutex);
            auto& v = world_.connections[port_];
            v.erase(std::remove(v.begin(), v.end(), this), v.end());
            --world_.open_clients;
        }
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool alive() const override { return alive_; }
    void push(std::vector<std::uint8_t> message) { put(Item{std::move(message), false}); }
    void push_overflow() { put(Item{{}, true}); }
    // Waits until the receiving thread has delivered everything fed so far.
    void flush() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return inbox_.empty() && !busy_; });
    }
    // Atomic because drop_subscriptions writes it under World's mutex while alive() reads it with
    // no lock.
    std::atomic<bool> alive_{true};

private:
    struct Item;
    void put(Item item) {
        {
            std::lock_guard lock(m_);
            inbox_.push_back(std::move(item));
        }
        cv_.notify_all();
    }
    // Holds m_ only around the queue. It unlocks for the callback so put and flush can proceed
    // meanwhile, and notifies after each item so flush can wake.
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !inbox_.empty(); });
            if (stop_) return;
            auto msg = std::move(inbox_.front());
            inbox_.pop_front();
            busy_ = true;
            lock.unlock();
            if (msg.overflow) overflow_();
            else cb_(msg.message);
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    World& world_;
    std::string port_;
    InputCallback cb_;
    OverflowCallback overflow_;
    std::mutex m_;
    std::condition_variable cv_;
    struct Item {
        std::vector<std::uint8_t> message;
        bool overflow = false;  // not a message: the input overflowed here
    };
    std::deque<Item> inbox_;
    bool stop_ = false, busy_ = false;
    std::thread thread_;
};

// Unknown ports get an empty entry from operator[], so feeding one is a no-op.
inline void World::feed(const std::string& port, std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex);
    for (InputConn* c : connections[port]) c->push(message);
}

inline void World::overflow(const std::string& port) {
    std::lock_guard lock(mutex);
    for (InputConn* c : connections[port]) c->push_overflow();
}

inline void World::drop_subscriptions(const std::string& port) {
    std::lock_guard lock(mutex);
    for (InputConn* c : connections[port]) c->alive_ = false;
}

// Returns none both for an id not in the list and for a port whose name cannot be read.
inline std::optional<std::string> name_of(const std::vector<Port>& ports, PortId id) {
    for (const Port& p : ports)
        if (p.id == id) return p.name;
    return std::nullopt;
}

class InputClient final : public midi_input::ports::InputClient {
public:
    explicit InputClient(World& w) : world_(w) {}
    // A client that connected has passed its count to the connection, which decrements it itself.
    ~InputClient() override {
        if (!spent_) {
            std::lock_guard lock(world_.mutex);
            --world_.open_clients;
        }
    }
    void ignore_system_messages() override {
        std::lock_guard lock(world_.mutex);
        world_.ignore_requested = true;
    }
    std::vector<PortId> ports() const override {
        std::lock_guard lock(world_.mutex);
        std::vector<PortId> out;
        for (const Port& p : world_.inputs) out.push_back(p.id);
        return out;
    }
    std::expected<std::string, std::string> port_name(PortId id) const override {
        std::lock_guard lock(world_.mutex);
        auto n = name_of(world_.inputs, id);
        if (!n) return std::unexpected("could not get port info");
        return *n;
    }
    // The requested name is recorded even when the connection then fails. A failed connect leaves
    // spent_ false, so the client keeps its count.
    std::expected<std::unique_ptr<midi_input::ports::InputConnection>, std::string> connect(
        PortId id, const std::string& port_name, InputCallback cb, OverflowCallback overflow) override {
        std::unique_lock lock(world_.mutex);
        world_.client_names.push_back(port_name);
        if (auto e = world_.connect_errors.find(id.text()); e != world_.connect_errors.end())
            return std::unexpected(e->second);
        spent_ = true;
        // Between unlock and relock the new connection is not yet in World::connections, so a feed
        // in that window does not reach it.
        lock.unlock();
        auto conn = std::make_unique<InputConn>(world_, id.text(), std::move(cb), std::move(overflow));
        lock.lock();
        world_.connections[id.text()].push_back(conn.get());
        return conn;
    }

private:
    World& world_;
    bool spent_ = false;
};

class OutputConn final : public midi_input::ports::OutputConnection {
public:
    explicit OutputConn(World& w) : world_(w) {}
    ~OutputConn() override {
        std::lock_guard lock(world_.mutex);
        --world_.open_clients;
    }
    // A non-empty send_error fails every send and records nothing in sent.
    std::expected<void, std::string> send(std::span<const std::uint8_t> m) override {
        std::lock_guard lock(world_.mutex);
        if (!world_.send_error.empty()) return std::unexpected(world_.send_error);
        world_.sent.emplace_back(m.begin(), m.end());
        return {};
    }

private:
    World& world_;
};

class OutputClient final : public midi_input::ports::OutputClient {
public:
    explicit OutputClient(World& w) : world_(w) {}
    ~OutputClient() override {
        if (!spent_) {
            std::lock_guard lock(world_.mutex);
            --world_.open_clients;
        }
    }
    std::vector<PortId> ports() const override {
        std::lock_guard lock(world_.mutex);
        std::vector<PortId> out;
        for (const Port& p : world_.outputs) out.push_back(p.id);
        return out;
    }
    std::expected<std::string, std::string> port_name(PortId id) const override {
        std::lock_guard lock(world_.mutex);
        auto n = name_of(world_.outputs, id);
        if (!n) return std::unexpected("could not get port info");
        return *n;
    }
    // Records the port's display name in output_connected, then hands the client's count to the
    // new connection.
    std::expected<std::unique_ptr<midi_input::ports::OutputConnection>, std::string> connect(
        PortId id, const std::string&) override {
        std::lock_guard lock(world_.mutex);
        if (auto e = world_.connect_errors.find(id.text()); e != world_.connect_errors.end())
            return std::unexpected(e->second);
        world_.output_connected.push_back(*name_of(world_.outputs, id));
        spent_ = true;
        return std::make_unique<OutputConn>(world_);
    }

private:
    World& world_;
    bool spent_ = false;
};

// Setting World::available to false makes both opens fail with the library's initialisation error;
// each successful open raises open_clients.
class Library final : public midi_input::ports::PortLibrary {
public:
    explicit Library(World& w) : world_(w) {}
    std::expected<std::unique_ptr<midi_input::ports::InputClient>, std::string> open_input(const std::string&) override {
        std::lock_guard lock(world_.mutex);
        if (!world_.available) return std::unexpected("MIDI support could not be initialized");
        ++world_.open_clients;
        return std::make_unique<InputClient>(world_);
    }
    std::expected<std::unique_ptr<midi_input::ports::OutputClient>, std::string> open_output(
        const std::string&) override {
        std::lock_guard lock(world_.mutex);
        if (!world_.available) return std::unexpected("MIDI support could not be initialized");
        ++world_.open_clients;
        return std::make_unique<OutputClient>(world_);
    }

private:
    World& world_;
};

}  // namespace fake
