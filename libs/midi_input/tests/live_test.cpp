/*
 * Tests the live MIDI input path: decoding raw messages, LiveError texts, MidirSource on a fake
 * library and on the real system, AutoConnect over a scripted FakeSource and over MidirSource,
 * Loopback output and lower. fake::World holds the fake system's ports, connections, injected
 * errors and counters; tests set its fields, feed bytes into ports and call flush before drain.
 * Source ids are handed out by the source on each successful connect, and drain appends records to
 * the caller's vector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "miditest/fake_ports.hpp"
#include "midi_input/event.hpp"
#include "midi_input/live.hpp"
#include "midi_input/midir_source.hpp"

using midi_input::EventKind;
using midi_input::live::AutoConnect;
using midi_input::live::Change;
using midi_input::live::Device;
using midi_input::live::LiveError;
using midi_input::live::MidiSource;
using midi_input::live::Received;
using midi_input::midir_source::Loopback;
using midi_input::midir_source::MidirSource;

namespace {

// Builds a MidirSource on a fake::Library for the world under the client name Nivra; on failure
// the expectation records the error text and nullptr is returned.
std::unique_ptr<MidirSource> source_on(fake::World& w) {
    auto s = MidirSource::create(std::make_shared<fake::Library>(w), "Nivra");
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
}

// Copies every connection pointer while holding the world's mutex and flushes them only after the
// lock is released, so flush never runs under w.mutex.
void flush(fake::World& w) {
    std::vector<fake::InputConn*> all;
    {
        std::lock_guard lock(w.mutex);
        for (auto& [port, conns] : w.connections) all.insert(all.end(), conns.begin(), conns.end());
    }
    for (auto* c : all) c->flush();
}

}  // namespace

TEST(LiveDecode, KeepsNotesAndSustainOnly) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::tuple<int, int, int, int>> want;  // kind, key, velocity, channel
    };
    // In want, kinds 0, 1 and 2 are note on, note off and sustain. A note on with velocity 0 and a
    // note off both decode as kind 1 with velocity 0, the channel is the status byte's low nibble
    // (8F gives 15), and sustain puts its value in the key field. A message without its own status
    // byte, with too few data bytes or with a status byte among its data is dropped; bytes past
    // the second data byte are ignored.
    const std::vector<Case> cases = {
        {"note on", {0x93, 60, 100}, std::tuple{0, 60, 100, 3}},
        {"note on velocity 0", {0x90, 60, 0}, std::tuple{1, 60, 0, 0}},
        {"note off with release velocity", {0x8F, 61, 64}, std::tuple{1, 61, 0, 15}},
        {"sustain", {0xB2, 64, 100}, std::tuple{2, 100, 0, 2}},
        {"extra data bytes ignored", {0x90, 60, 90, 12, 13}, std::tuple{0, 60, 90, 0}},
        {"volume", {0xB0, 7, 100}, std::nullopt},
        {"pitch bend", {0xE0, 0, 64}, std::nullopt},
        {"program change", {0xC0, 5}, std::nullopt},
        {"aftertouch", {0xA0, 60, 5}, std::nullopt},
        {"running status", {60, 100}, std::nullopt},
        {"too few data bytes", {0x90, 60}, std::nullopt},
        {"data cut by the next status", {0x90, 60, 0xF8, 100}, std::nullopt},
        {"system message", {0xF2, 1, 2}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    // A single fixed instant is passed in so the decoded time can be compared exactly.
    const auto at = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        // 7 is the source id, carried unchanged into Received.
        const auto r = midi_input::midir_source::decode(c.bytes, 7, at);
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
        if (!r) continue;
        const auto [kind, key, vel, ch] = *c.want;
        EXPECT_EQ(*r, (Received{at, 7, static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(key),
                                static_cast<std::uint8_t>(vel), static_cast<std::uint8_t>(ch)}))
            << c.name;
    }
}

TEST(LiveErrors, Texts) {
    EXPECT_EQ(LiveError::Unavailable("x").message(), "MIDI system unavailable: x");
    EXPECT_EQ(LiveError::Connect("invalid port").message(), "connecting to MIDI device: invalid port");
    EXPECT_EQ(LiveError::Missing("20:0").message(), "MIDI device 20:0 is no longer present");
    EXPECT_EQ(LiveError::Missing("a\nb\x1b[31m").message(), "MIDI device a\\nb\\u{1b}[31m is no longer present");
}

// The real ALSA path: these machines have no sequencer, so it must report that
// (and never crash); where one exists, it opens.
TEST(MidirSource, RealSequencerReportsUnavailable) {
    // Without a library argument the real system is used; where it initializes, there is nothing
    // to check and the test is skipped.
    auto s = MidirSource::create("Nivra");
    if (s) {
        GTEST_SKIP() << "this machine has an ALSA sequencer";
    }
    EXPECT_EQ(s.error().message(), "MIDI system unavailable: MIDI support could not be initialized");
    // Loopback on the same system fails the same way, with kind Unavailable.
    auto l = Loopback::open("Nivra", "loop");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), LiveError::Kind::Unavailable);
}

TEST(MidirSource, UnavailableSystem) {
    fake::World w;
    w.available = false;
    auto s = MidirSource::create(std::make_shared<fake::Library>(w), "Nivra");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "MIDI system unavailable: MIDI support could not be initialized");
}

TEST(MidirSource, ListsDevicesWithoutItsOwnPorts) {
    fake::World w;
    // Ids are client:port. The port named Nivra:loop belongs to this client and is left out, while
    // the lower-case nivra name is listed, so that match depends on case; a port without a name is
    // listed as unnamed.
    w.inputs = {{{20, 0}, "Keystation:MIDI 1 20:0"},
                {{128, 0}, "Nivra:loop 128:0"},
                {{129, 0}, "nivra lower case 129:0"},
                {{24, 1}, std::nullopt}};
    auto s = source_on(w);
    EXPECT_EQ(s->devices(), (std::vector<Device>{{"20:0", "Keystation:MIDI 1 20:0"},
                                                 {"129:0", "nivra lower case 129:0"},
                                                 {"24:1", "unnamed"}}));
    EXPECT_TRUE(w.ignore_requested);
    EXPECT_EQ(w.open_clients, 0);  // listing closes its client again
    w.available = false;
    // With the system unavailable, listing returns an empty list, not an error.
    EXPECT_TRUE(s->devices().empty());
}

TEST(MidirSource, SourceIdsAndConnectErrors) {
    fake::World w;
    w.inputs = {{{20, 0}, "A 20:0"}, {{21, 0}, "B 21:0"}};
    w.connect_errors["21:0"] = "could not create ALSA input subscription";
    auto s = source_on(w);
    const Device a{"20:0", "A 20:0"}, b{"21:0", "B 21:0"};
    // Ids count up only on success: a gets 0, the failed b and the absent device use none, so b
    // then gets 1 and the reconnect of a gets 2.
    EXPECT_EQ(s->connect(a), 0u);
    EXPECT_EQ(s->connect(b), std::unexpected(LiveError::Connect("could not create ALSA input subscription")));
    EXPECT_EQ(s->connect(Device{"30:0", "gone"}), std::unexpected(LiveError::Missing("30:0")));
    w.connect_errors.clear();
    EXPECT_EQ(s->connect(b), 1u);
    EXPECT_TRUE(s->disconnect("20:0"));
    EXPECT_FALSE(s->disconnect("20:0"));
    EXPECT_EQ(s->connect(a), 2u);
    EXPECT_EQ(w.client_names.back(), "Nivra");  // the input port carries the client name
    EXPECT_EQ(w.open_clients, 2);               // one per open connection; failures closed theirs

    // The counter is a uint16_t, so the connect that takes 65535 leaves it at 0.
    s->next_source = 65535;
    EXPECT_EQ(s->connect(a), 65535u);  // connect itself does not check for doubles
    EXPECT_EQ(s->next_source, 0u);
}

TEST(MidirSource, MessagesFromManyThreadsArriveInOrderPerConnection) {
    fake::World w;
    w.inputs = {{{20, 0}, "A 20:0"}, {{21, 0}, "B 21:0"}, {{22, 0}, "C 22:0"}};
    auto s = source_on(w);
    for (const Device& d : s->devices()) ASSERT_TRUE(s->connect(d));

    // The placeholder entry shows that drain appends: the first drain leaves size 1, and the later
    // checks skip index 0.
    std::vector<Received> out{Received{}};  // drain appends, it does not clear
    s->drain(out);
    EXPECT_EQ(out.size(), 1u);

    const auto before = std::chrono::steady_clock::now();
    std::vector<std::thread> players;
    // Three threads feed their own port at once, 200 note ons each, interleaved with a volume
    // change and a clock byte that decoding drops, so 600 records arrive. Sources 0 to 2 follow
    // the order devices listed the ports.
    for (int p = 0; p < 3; ++p) {
        players.emplace_back([&w, p] {
            const std::string port = std::to_string(20 + p) + ":0";
            for (int i = 0; i < 200; ++i) {
                w.feed(port, {0x90, static_cast<std::uint8_t>(i % 128), 64});
                w.feed(port, {0xB0, 7, 1});  // dropped
                w.feed(port, {0xF8});        // dropped
            }
        });
    }
    for (auto& t : players) t.join();
    flush(w);
    s->drain(out);
    ASSERT_EQ(out.size(), 1u + 600u);
    // Within each source the keys must run 0, 1, 2 and on in feed order, although records of the
    // three sources interleave.
    for (std::uint16_t src = 0; src < 3; ++src) {
        int next = 0;
        for (std::size_t i = 1; i < out.size(); ++i) {
            if (out[i].source != src) continue;
            EXPECT_EQ(out[i].key, next % 128);
            EXPECT_EQ(out[i].kind, EventKind::NoteOn);
            EXPECT_GE(out[i].at, before);
            ++next;
        }
        EXPECT_EQ(next, 200) << src;
    }
    // A second drain with nothing new leaves the vector unchanged.
    const std::size_t had = out.size();
    s->drain(out);
    EXPECT_EQ(out.size(), had);
}

TEST(MidirSource, DisconnectStopsDeliveryButKeepsWhatArrived) {
    fake::World w;
    w.inputs = {{{20, 0}, "A 20:0"}};
    auto s = source_on(w);
    ASSERT_TRUE(s->connect(Device{"20:0", "A"}));
    w.feed("20:0", {0x90, 60, 100});
    flush(w);
    // The message fed before the disconnect stays available to drain; the one after finds no
    // connection in the world, and the connection's client is closed.
    ASSERT_TRUE(s->disconnect("20:0"));
    EXPECT_TRUE(w.connections["20:0"].empty());
    w.feed("20:0", {0x90, 61, 100});  // no connection left to hear it
    std::vector<Received> out;
    s->drain(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].key, 60);
    EXPECT_EQ(w.open_clients, 0);
}

// An overflow of a connection's input reaches the channel in order with its
// messages, as a record of that connection and the instant it was seen.
TEST(MidirSource, AnInputOverflowIsARecordOfItsConnection) {
    fake::World w;
    w.inputs = {{{20, 0}, "A 20:0"}, {{21, 0}, "B 21:0"}};
    auto s = source_on(w);
    for (const Device& d : s->devices()) ASSERT_TRUE(s->connect(d));
    const auto before = std::chrono::steady_clock::now();
    w.feed("21:0", {0x90, 60, 100});
    w.overflow("21:0");
    w.feed("21:0", {0x90, 62, 100});
    flush(w);
    const auto after = std::chrono::steady_clock::now();
    std::vector<Received> out;
    s->drain(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[0].overflow);
    EXPECT_EQ(out[0].key, 60);
    EXPECT_TRUE(out[1].overflow);
    EXPECT_EQ(out[1].source, 1u);
    // The overflow record carries only its source id, its time and the overflow flag, with zero
    // kind, key, velocity and channel; its time lies between the instants taken around the
    // feeding.
    EXPECT_EQ((Received{out[1].at, 1, 0, 0, 0, 0, true}), out[1]);
    EXPECT_GE(out[1].at, before);
    EXPECT_LE(out[1].at, after);
    EXPECT_FALSE(out[2].overflow);
    EXPECT_EQ(out[2].key, 62);
}

namespace {

// A backend whose ports and connect results the test sets directly.
class FakeSource final : public MidiSource {
public:
    // The devices that devices returns.
    std::vector<Device> present;
    // Ids whose connect fails with a Connect error.
    std::set<std::string> failing;
    // Every id passed to disconnect, in call order.
    std::vector<std::string> disconnected;
    // The next source id; only a successful connect advances it.
    std::uint16_t next = 0;

    std::vector<Device> devices() const override { return present; }
    std::expected<std::uint16_t, LiveError> connect(const Device& d) override {
        if (failing.contains(d.id)) return std::unexpected(LiveError::Connect("could not create ALSA input port"));
        return next++;
    }
    bool disconnect(const std::string& id) override {
        disconnected.push_back(id);
        return true;
    }
    void drain(std::vector<Received>&) override {}
};

}  // namespace

TEST(AutoConnect, FilterMatchesLowerCasedNames) {
    FakeSource src;
    src.present = {{"20:0", "USB Keys:Port 20:0"}, {"21:0", "Drums 21:0"}, {"22:0", "ÄRGER KEYS 22:0"}};
    // The filter is stored lower-cased; an empty string means no filter at all.
    AutoConnect ac(std::string("KEYS"));
    EXPECT_EQ(ac.filter, "keys");
    // The two devices whose lower-cased names contain the filter, USB Keys and ÄRGER KEYS, are
    // connected as sources 0 and 1 in the order listed.
    const auto changes = ac.refresh(src);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], Change::Connected(src.present[0], 0));
    EXPECT_EQ(changes[1], Change::Connected(src.present[2], 1));
    // Devices already connected give no change on a later refresh.
    EXPECT_TRUE(ac.refresh(src).empty());  // nothing new

    EXPECT_FALSE(AutoConnect(std::string("")).filter.has_value());
    EXPECT_EQ(AutoConnect(std::string("ÄRGER")).filter, "ärger");
}

TEST(AutoConnect, ChangesAreSortedByIdBytes) {
    FakeSource src;
    src.present = {{"24:0", "B"}, {"20:0", "A"}};
    AutoConnect ac;
    ac.refresh(src);
    src.present = {{"24:0", "B"}, {"128:0", "C"}};  // 20:0 vanished, 128:0 arrived
    const auto changes = ac.refresh(src);
    ASSERT_EQ(changes.size(), 2u);
    // The changes of one refresh form a single list sorted by id bytes, and "128:0" sorts before
    // "20:0" because '1' < '2'. The new device gets source 2 since 20:0 and 24:0 took 0 and 1.
    EXPECT_EQ(changes[0], Change::Connected(Device{"128:0", "C"}, 2));
    EXPECT_EQ(changes[1], Change::Disconnected(Device{"20:0", "A"}, 1));
    // The vanished device is disconnected on the source as well, leaving 24:0 and 128:0 connected.
    EXPECT_EQ(src.disconnected, std::vector<std::string>{"20:0"});
    EXPECT_EQ(ac.connected.size(), 2u);
}

TEST(AutoConnect, FailedDevicesAreRetriedEveryRefresh) {
    FakeSource src;
    src.present = {{"20:0", "A"}};
    src.failing = {"20:0"};
    AutoConnect ac;
    // A failed connect is not remembered: each refresh tries again and reports Failed with the
    // full LiveError text until the connect succeeds.
    for (int i = 0; i < 2; ++i) {
        const auto c = ac.refresh(src);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0], Change::Failed(Device{"20:0", "A"}, "connecting to MIDI device: could not create ALSA input port"));
        EXPECT_TRUE(ac.connected.empty());
    }
    src.failing.clear();
    EXPECT_EQ(ac.refresh(src), std::vector<Change>{Change::Connected(Device{"20:0", "A"}, 0)});
}

// A device unplugged and plugged back under the same address between two
// refreshes: its old subscription is gone although its id is listed again.
// The dead connection is dropped, then the device is connected anew.
TEST(AutoConnect, ReplugUnderTheSameAddressReconnects) {
    fake::World w;
    w.inputs = {{{20, 0}, "Keys 20:0"}, {{21, 0}, "Pads 21:0"}};
    auto s = source_on(w);
    AutoConnect ac;
    ASSERT_EQ(ac.refresh(*s).size(), 2u);

    // Removes the world's connections for 20:0 while the port stays listed.
    w.drop_subscriptions("20:0");
    const auto gone = ac.refresh(*s);
    // The first refresh only notices the dead connection and reports Disconnected with its old
    // source 0; the reconnect follows on the next refresh with the new source 2.
    EXPECT_EQ(gone, std::vector<Change>{Change::Disconnected(Device{"20:0", "Keys 20:0"}, 0)});
    const auto back = ac.refresh(*s);
    EXPECT_EQ(back, std::vector<Change>{Change::Connected(Device{"20:0", "Keys 20:0"}, 2)});
    EXPECT_TRUE(ac.refresh(*s).empty());

    // The fed note arrives under the new source id, and the source holds only the two live
    // connections.
    w.feed("20:0", {0x90, 60, 100});
    flush(w);
    std::vector<Received> out;
    s->drain(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, 2u);
    EXPECT_EQ(s->connections.size(), 2u);
}

TEST(Loopback, OpensTheFirstMatchingOutput) {
    fake::World w;
    w.outputs = {{{14, 0}, std::nullopt}, {{20, 0}, "Synth 20:0"}, {{128, 0}, "Nivra Loop 128:0"}, {{129, 0}, "LOOP B"}};
    auto lib = std::make_shared<fake::Library>(w);

    // Output names are matched against the filter regardless of case, and the first match in list
    // order is opened, so Nivra Loop wins over LOOP B.
    auto l = Loopback::open(lib, "Nivra", "LoOp");
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->port, "Nivra Loop 128:0");  // the program's own ports count here
    const std::vector<std::uint8_t> note{0x90, 60, 100};
    EXPECT_TRUE(l->send(note));
    EXPECT_EQ(w.sent, std::vector<std::vector<std::uint8_t>>{note});
    w.send_error = "could not send MIDI message";
    // A failed send comes back as a Connect error with the library's text.
    EXPECT_EQ(l->send(note), std::unexpected(LiveError::Connect("could not send MIDI message")));

    // With an empty filter the first named output is taken, passing over the nameless 14:0.
    auto first = Loopback::open(lib, "Nivra", "");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, "Synth 20:0");

    auto none = Loopback::open(lib, "Nivra", "Nothing Here");
    ASSERT_FALSE(none);
    // No match gives Missing with the filter text in place of an id.
    EXPECT_EQ(none.error().message(), "MIDI device Nothing Here is no longer present");

    w.connect_errors["128:0"] = "invalid port";
    auto failing = Loopback::open(lib, "Nivra", "loop");
    ASSERT_FALSE(failing);
    // When opening the first match fails, that error is returned without trying the next match.
    EXPECT_EQ(failing.error(), LiveError::Connect("invalid port"));  // the later match is not tried
    EXPECT_EQ(w.output_connected.size(), 2u);

    // Replacing the open loopbacks with errors destroys them, which closes their clients, so none
    // stay open.
    l = std::unexpected(LiveError::Missing(""));
    first = std::unexpected(LiveError::Missing(""));
    EXPECT_EQ(w.open_clients, 0);
}

TEST(Lower, UnicodeSimpleCaseMapping) {
    EXPECT_EQ(midi_input::live::lower("KeyStation 49"), "keystation 49");
    EXPECT_EQ(midi_input::live::lower("ÄÖÜ ΣΑΣ Ωmega ДВА"), "äöü σασ ωmega два");
    // Bytes that are not valid UTF-8 pass through unchanged, while the ASCII letters around them
    // are still lowered.
    EXPECT_EQ(midi_input::live::lower(std::string("A\xff\xc3(B")), std::string("a\xff\xc3(b"));
}
