#include "telemetry/upload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "filetest/temp_dir.hpp"
#include "httptest/server.hpp"
#include "telemetry/log.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telemetry::upload::Batch;
using telemetry::upload::Endpoint;
using telemetry::upload::Outcome;

namespace {

// libcurl is set up once for the process, before any test starts a thread.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    void TearDown() override { curl_global_cleanup(); }
};
[[maybe_unused]] const auto* const curl_environment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A JSON line of exactly `bytes` bytes, its line feed included.
std::string json_line(std::size_t bytes, char fill = 'a') { return "{\"n\":\"" + std::string(bytes - 9, fill) + "\"}\n"; }

std::string repeat(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

class Folder : public ::testing::Test {
protected:
    std::vector<Batch> all_batches(std::uint64_t cursor = 0) const {
        std::vector<Batch> out;
        for (;;) {
            auto b = telemetry::upload::next_batch(log, cursor);
            EXPECT_TRUE(b.has_value()) << b.error();
            if (!b || !*b) return out;
            cursor = (*b)->end;
            out.push_back(**b);
        }
    }

    filetest::TempDir tmp{"nivra-upload"};
    const fs::path dir = tmp.path();
    const fs::path log = dir / "events.jsonl";
};

}  // namespace

TEST(Outcome, Describe) {
    EXPECT_EQ((Outcome{Outcome::Sent{1200, 120000}}.describe()), "sent 1200 events (120000 bytes)");
    EXPECT_EQ((Outcome{Outcome::NothingNew{}}.describe()), "nothing new to send");
    EXPECT_EQ((Outcome{Outcome::Failed{"http status: 503"}}.describe()), "could not send: http status: 503");
}

// ---- install id ----

TEST_F(Folder, StoredIdValidity) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        const char* name;
        std::string stored;
        std::optional<std::string> id;
    } cases[] = {
        {"upper case with blanks and line feeds", " " + upper + " \t\n\n\n", upper},
        {"lower case as written", "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
        {"31 digits", upper.substr(1) + "\n", std::nullopt},
        {"33 digits", upper + "0\n", std::nullopt},
        {"a letter g", upper.substr(1) + "g\n", std::nullopt},
        {"a blank inside", upper.substr(0, 16) + " " + upper.substr(16) + "\n", std::nullopt},
        {"not UTF-8", upper + "\xff\n", std::nullopt},
        {"empty", "", std::nullopt},
        // Valid once trimmed, but more than a bounded read takes.
        {"past the read limit", upper + std::string(5000, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        put(dir / "install-id", c.stored);
        EXPECT_EQ(telemetry::upload::existing_install_id(dir), c.id) << c.name;
        EXPECT_EQ(slurp(dir / "install-id"), c.stored) << c.name << ": reading changed the file";
        // The pass uses a valid id as stored and replaces anything else.
        auto id = telemetry::upload::install_id(dir);
        ASSERT_TRUE(id) << c.name;
        if (c.id) {
            EXPECT_EQ(*id, *c.id) << c.name;
        } else {
            EXPECT_EQ(id->size(), 32u) << c.name;
            EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
            EXPECT_EQ(slurp(dir / "install-id"), *id + "\n") << c.name;
        }
    }
}

TEST_F(Folder, NoIdWithoutARegularFile) {
    EXPECT_EQ(telemetry::upload::existing_install_id(dir), std::nullopt);  // missing
    fs::create_directory(dir / "install-id");
    EXPECT_EQ(telemetry::upload::existing_install_id(dir), std::nullopt);  // a folder
    fs::remove(dir / "install-id");
    ASSERT_EQ(::mkfifo((dir / "install-id").c_str(), 0600), 0);
    EXPECT_EQ(telemetry::upload::existing_install_id(dir), std::nullopt);  // a FIFO without a writer: no hang
    EXPECT_TRUE(fs::is_fifo(dir / "install-id"));
}

TEST_F(Folder, NewIdsDifferAndForgettingIsIdempotent) {
    const fs::path nested = dir / "a" / "b";
    auto first = telemetry::upload::install_id(nested);  // makes the missing folders
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(telemetry::upload::existing_install_id(nested), *first);
    EXPECT_EQ(telemetry::upload::install_id(nested), *first);  // kept across passes
    EXPECT_EQ(telemetry::upload::forget_install_id(nested), true);
    EXPECT_EQ(telemetry::upload::forget_install_id(nested), false);  // nothing left to forget, and no error
    EXPECT_FALSE(fs::exists(nested / "install-id"));
    auto second = telemetry::upload::install_id(nested);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
}

TEST_F(Folder, IdErrorsAreReturned) {
    // A folder in the id's place cannot be removed while it holds something.
    fs::create_directories(dir / "install-id" / "x");
    EXPECT_FALSE(telemetry::upload::forget_install_id(dir));
    EXPECT_TRUE(fs::exists(dir / "install-id"));
    // The configuration folder is a file: no id can be stored.
    put(dir / "file", "");
    EXPECT_FALSE(telemetry::upload::install_id(dir / "file"));
}

// ---- cursor ----

TEST_F(Folder, CursorText) {
    struct Case {
        std::optional<std::string> stored;  // none: no file
        std::uint64_t cursor;
    } cases[] = {
        {std::nullopt, 0},
        {"123\n", 123},
        {"  42 \n\n", 42},
        {"+7", 7},
        {"18446744073709551615\n", 18446744073709551615ull},
        {"18446744073709551616\n", 0},  // overflow
        {"-1\n", 0},
        {"+\n", 0},
        {"twelve\n", 0},
        {"12 13\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "events.sent");
        if (c.stored) put(dir / "events.sent", *c.stored);
        EXPECT_EQ(telemetry::upload::read_cursor(dir), c.cursor) << (c.stored ? *c.stored : "(no file)");
    }
}

TEST_F(Folder, CursorIsReplacedWhole) {
    const fs::path nested = dir / "new";
    ASSERT_TRUE(telemetry::upload::write_cursor(nested, 4096));
    EXPECT_EQ(slurp(nested / "events.sent"), "4096\n");
    ASSERT_TRUE(telemetry::upload::write_cursor(nested, 7));
    EXPECT_EQ(slurp(nested / "events.sent"), "7\n");
    EXPECT_EQ(telemetry::upload::read_cursor(nested), 7u);
    EXPECT_FALSE(fs::exists(nested / "events.sent.tmp"));
}

// ---- batches ----

TEST_F(Folder, NoLogIsNothingToExamine) {
    auto b = telemetry::upload::next_batch(log, 0);
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
}

TEST_F(Folder, BatchesStopAtFiveHundredLines) {
    put(log, repeat(json_line(100), 1200));
    const auto batches = all_batches();
    ASSERT_EQ(batches.size(), 3u);
    const std::uint64_t counts[] = {500, 500, 200};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(batches[i].count, counts[i]);
        EXPECT_EQ(batches[i].body, repeat(json_line(100), static_cast<int>(counts[i])));
    }
    EXPECT_EQ(batches[0].end, 50000u);
    EXPECT_EQ(batches[2].end, 120000u);
}

TEST_F(Folder, BatchesStopAtTheBodyLimit) {
    // 131,072 + 131,072 fills a body exactly; one byte more goes to the next batch.
    put(log, json_line(131072) + json_line(131072) + json_line(131072) + json_line(131073) + json_line(10));
    const auto batches = all_batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].count, 2u);
    EXPECT_EQ(batches[0].body.size(), 262144u);
    EXPECT_EQ(batches[1].count, 1u);
    EXPECT_EQ(batches[1].end, 3u * 131072);
    EXPECT_EQ(batches[2].count, 2u);
    EXPECT_EQ(batches[2].end, fs::file_size(log));
}

TEST_F(Folder, SkippedLinesAreConsumed) {
    const std::string good = "{\"event\":\"app_opened\"}\n";
    struct Case {
        const char* name;
        std::string skipped;
    } cases[] = {
        {"blank", "   \t\n"},
        {"empty", "\n"},
        {"not JSON", "hello\n"},
        {"two values", "{} {}\n"},
        {"unclosed", "{\"a\":\n"},
        {"not UTF-8", "{\"n\":\"\xc3\x28\"}\n"},
        {"overlong UTF-8 form", "{\"n\":\"\xe0\x80\x80\"}\n"},
        {"longer than a request", json_line(262145)},
    };
    for (const auto& c : cases) {
        put(log, c.skipped + good + c.skipped);
        const auto batches = all_batches();
        ASSERT_FALSE(batches.empty()) << c.name;
        std::string sent;
        std::uint64_t count = 0;
        for (const auto& b : batches) {
            sent += b.body;
            count += b.count;
        }
        EXPECT_EQ(sent, good) << c.name;
        EXPECT_EQ(count, 1u) << c.name;
        EXPECT_EQ(batches.back().end, fs::file_size(log)) << c.name;
    }
    // Only skipped lines: a batch without a body that still moves the cursor.
    put(log, "\n\nnot json\n");
    auto b = telemetry::upload::next_batch(log, 0);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->count, 0u);
    EXPECT_EQ((*b)->body, "");
    EXPECT_EQ((*b)->end, 11u);
}

TEST_F(Folder, AnyJsonValueIsSentAsStored) {
    const std::string lines = "1\n\"text\"\nnull\n [1, 2] \r\n{\"a\":{\"b\":[true,false]}}\n\"caf\xc3\xa9\"\n";
    put(log, lines);
    const auto batches = all_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].body, lines);
    EXPECT_EQ(batches[0].count, 6u);
}

TEST_F(Folder, TheLimitIsCheckedBeforeTheSkipTest) {
    // A skippable line that would not fit still ends the batch; the next one passes it.
    put(log, json_line(262000) + std::string(199, ' ') + "\n" + json_line(50));
    const auto batches = all_batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].end, 262000u);
    EXPECT_EQ(batches[1].body, json_line(50));
}

TEST_F(Folder, UnfinishedLastLineWaits) {
    put(log, json_line(20) + "{\"half\":");
    auto batches = all_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].end, 20u);
    // A long unfinished line is not read either, however far it reaches.
    put(log, std::string(300000, ' '));
    EXPECT_TRUE(all_batches().empty());
}

TEST_F(Folder, ACursorPastTheEndStartsOver) {
    put(log, json_line(30) + json_line(30));
    auto b = telemetry::upload::next_batch(log, 61);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->count, 2u);
    b = telemetry::upload::next_batch(log, 60);  // exactly at the end: nothing left
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
}

TEST_F(Folder, AnUnreadableLogIsAnError) {
    fs::create_directory(log);
    EXPECT_FALSE(telemetry::upload::next_batch(log, 0));
}

// ---- passes against a local HTTPS server ----

namespace {

// Far above what a request to 127.0.0.1 takes, so that a loaded machine (a
// sanitizer build, parallel tests) never turns a slow handshake into a time-out.
constexpr auto kLimit = 30s;

class Pass : public Folder {
protected:
    void SetUp() override {
        Folder::SetUp();
        auto started = httptest::Server::start();
        ASSERT_TRUE(started) << started.error();
        server.emplace(std::move(*started));
        endpoint = Endpoint{server->url("/v1/events"), server->ca_file(), kLimit};
    }
    void TearDown() override {
        server.reset();
        Folder::TearDown();
    }

    Outcome pass() const { return telemetry::upload::send_pending(dir, log, endpoint); }
    std::string cursor_file() const { return fs::exists(dir / "events.sent") ? slurp(dir / "events.sent") : ""; }

    // Polls a running pass until its outcome arrives (false after `limit`).
    static std::optional<Outcome> await(telemetry::upload::Uploader& up, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto o = up.poll()) return o;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::optional<httptest::Server> server;
    Endpoint endpoint;
};

}  // namespace

TEST_F(Pass, SendsEveryUnsentLineInBatches) {
    const std::string stored = "0123456789ABCDEF0123456789ABCDEF";
    put(dir / "install-id", stored + "  \n\n");
    put(log, repeat(json_line(100), 1200));
    const Outcome o = pass();
    EXPECT_EQ(o.describe(), "sent 1200 events (120000 bytes)");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    const int counts[] = {500, 500, 200};
    for (int i = 0; i < 3; ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/events");
        EXPECT_EQ(r.headers.at("content-type"), "application/x-ndjson");
        EXPECT_EQ(r.headers.at("x-install-id"), stored);  // as stored, in upper case
        EXPECT_EQ(r.body, repeat(json_line(100), counts[i]));
    }
    EXPECT_EQ(cursor_file(), "120000\n");
    // Everything is sent: the next pass finds nothing, and sends nothing.
    EXPECT_EQ(pass().describe(), "nothing new to send");
    EXPECT_EQ(server->requests().size(), 3u);
    // Lines appended later are sent from the cursor on.
    put(log, repeat(json_line(100), 1200) + json_line(40));
    EXPECT_EQ(pass().describe(), "sent 1 events (40 bytes)");
    ASSERT_EQ(server->requests().size(), 4u);
    EXPECT_EQ(server->requests()[3].body, json_line(40));
}

TEST_F(Pass, NothingToSend) {
    // No log at all: no request; the pass still makes the id it would send.
    EXPECT_EQ(pass().describe(), "nothing new to send");
    EXPECT_TRUE(telemetry::upload::existing_install_id(dir));
    // Only lines that are skipped: no request, but the cursor passes them.
    put(log, "\n  \nnot json\n");
    EXPECT_EQ(pass().describe(), "nothing new to send");
    EXPECT_EQ(cursor_file(), "13\n");
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Pass, ACursorThatIsNotANumberResendsTheLog) {
    put(log, json_line(50) + json_line(50));
    put(dir / "events.sent", "garbage\n");
    EXPECT_EQ(pass().describe(), "sent 2 events (100 bytes)");
    put(dir / "events.sent", "5000\n");  // past the end: the log was replaced
    EXPECT_EQ(pass().describe(), "sent 2 events (100 bytes)");
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(Pass, AnswersOtherThanSuccess) {
    put(log, json_line(50));
    struct Case {
        std::string answer;
        std::string describe;
    } cases[] = {
        {"204", "sent 1 events (50 bytes)"},
        {"503", "could not send: http status: 503"},
        {"404", "could not send: http status: 404"},
        {"302", "could not send: server answered 302"},  // no redirect is followed
    };
    for (const auto& c : cases) {
        fs::remove(dir / "events.sent");
        const std::size_t before = server->requests().size();
        server->plan({c.answer});
        EXPECT_EQ(pass().describe(), c.describe) << c.answer;
        EXPECT_EQ(server->requests().size(), before + 1) << c.answer;
        // Only an accepted request moves the cursor.
        EXPECT_EQ(cursor_file(), c.answer == "204" ? "50\n" : "") << c.answer;
    }
}

// An accepted batch is accepted at its status: its answer's body is not read,
// however slowly it trickles or however large it is, so the lines are never
// sent again because of it.
TEST_F(Pass, TheBodyOfAnAcceptedAnswerIsNotRead) {
    for (const char* answer : {"slowbody", "hugebody"}) {
        SCOPED_TRACE(answer);
        fs::remove(dir / "events.sent");
        put(log, json_line(50));
        const std::size_t index = server->requests().size();
        server->plan({answer});
        EXPECT_EQ(pass().describe(), "sent 1 events (50 bytes)");
        EXPECT_EQ(cursor_file(), "50\n");
        // The client went away long before the body's end (3600 bytes at one a
        // second, or 1 GiB); what the server got rid of is what the connection's
        // buffers took.
        const auto sent = server->body_sent(index, 60s);
        ASSERT_TRUE(sent.has_value());
        EXPECT_LT(*sent, std::string(answer) == "slowbody" ? 3600u : 64u << 20);
    }
}

TEST_F(Pass, AFailedBatchKeepsTheCursorAtTheLastSuccess) {
    put(log, repeat(json_line(100), 1200));
    server->plan({"200", "500", "200"});
    EXPECT_EQ(pass().describe(), "could not send: http status: 500");
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(cursor_file(), "50000\n");
    // The next pass offers the failed lines again.
    EXPECT_EQ(pass().describe(), "sent 700 events (70000 bytes)");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].body, requests[1].body);
}

TEST_F(Pass, TransportFailuresSendNothing) {
    put(log, json_line(50));
    struct Case {
        const char* name;
        Endpoint endpoint;
        const char* reason_part;  // libcurl's own text
    } cases[] = {
        {"server certificate from an unknown authority (the system's roots)",
         Endpoint{server->url("/v1/events"), std::nullopt, kLimit}, "certificate"},
        {"plain HTTP", Endpoint{"http://127.0.0.1:9/v1/events", server->ca_file(), kLimit}, "not supported"},
        {"malformed URL", Endpoint{"https://127.0.0.1:port/v1/events", server->ca_file(), kLimit}, "URL"},
    };
    for (const auto& c : cases) {
        endpoint = c.endpoint;
        const Outcome o = pass();
        const auto* failed = std::get_if<Outcome::Failed>(&o.value);
        ASSERT_TRUE(failed) << c.name << ": " << o.describe();
        EXPECT_NE(failed->reason.find(c.reason_part), std::string::npos) << c.name << ": " << failed->reason;
        EXPECT_FALSE(fs::exists(dir / "events.sent")) << c.name;
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Pass, TheProxyVariablesAreHonoured) {
    put(log, json_line(50));
    // A proxy on a closed local port: the request must fail there, not reach the server.
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    const Outcome o = pass();
    ::unsetenv("https_proxy");
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    EXPECT_TRUE(std::holds_alternative<Outcome::Failed>(o.value)) << o.describe();
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Pass, AServerThatHangsMeetsTheTimeLimit) {
    put(log, json_line(50));
    server->plan({"hang"});
    endpoint.time_limit = 2s;
    const Outcome o = pass();
    const auto* failed = std::get_if<Outcome::Failed>(&o.value);
    ASSERT_TRUE(failed) << o.describe();
    EXPECT_NE(failed->reason.find("timed out"), std::string::npos) << failed->reason;
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(cursor_file(), "");
}

// A log cut off mid-line (a crash or a full disk during an append): the next
// event starts a line of its own and is sent; the fragment alone is skipped.
TEST_F(Pass, AnEventAfterATornLastLineIsSent) {
    put(log, json_line(30) + "{\"at\":\"2026-");
    {
        auto appender = telemetry::Log::open(log);
        ASSERT_TRUE(appender.has_value());
        appender->record(telemetry::ExportStarted{7});
        appender->record(telemetry::ExportStarted{8});  // the end is mended once, not before every line
    }
    const std::string text = slurp(log);
    const std::string first = text.substr(json_line(30).size() + 13);
    ASSERT_EQ(text.substr(json_line(30).size(), 13), "{\"at\":\"2026-\n") << text;
    EXPECT_EQ(pass().describe(), "sent 3 events (" + std::to_string(json_line(30).size() + first.size()) + " bytes)");
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].body, json_line(30) + first);
    EXPECT_NE(first.find("\"event\":\"export_started\",\"frames\":7}\n{"), std::string::npos) << first;
}

TEST_F(Pass, NoIdNoSending) {
    put(log, json_line(50));
    put(dir / "config-file", "");
    EXPECT_EQ(telemetry::upload::send_pending(dir / "config-file", log, endpoint).describe().rfind(
                  "could not send: no install id: ", 0),
              0u);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Pass, TheUploaderReportsThroughPoll) {
    put(log, json_line(50) + json_line(60));
    auto up = telemetry::upload::Uploader::start(dir, log, endpoint);
    const auto o = await(up, 60s);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->describe(), "sent 2 events (110 bytes)");
}

TEST_F(Pass, SwitchingOffAbortsTheRequestAndLeavesTheNewIdToTheOwner) {
    put(log, repeat(json_line(100), 1200));
    server->plan({"hang"});
    // A time limit far beyond the wait below: only the stop can end this pass in time.
    endpoint.time_limit = 600s;
    auto up = telemetry::upload::Uploader::start(dir, log, endpoint);
    ASSERT_TRUE(server->wait_for_requests(1, 60s));
    EXPECT_TRUE(telemetry::upload::existing_install_id(dir));
    up.request_stop();
    const auto o = await(up, 60s);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->describe(), "could not send: uploading was switched off");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);  // no further batch
    EXPECT_EQ(cursor_file(), "");
    // Forgetting it is the owner's part, once the pass has ended.
    EXPECT_EQ(telemetry::upload::existing_install_id(dir), requests[0].headers.at("x-install-id"));
}

TEST_F(Pass, SwitchingOffKeepsAnIdThePassDidNotMake) {
    const std::string stored = "0123456789abcdef0123456789abcdef";
    put(dir / "install-id", stored + "\n");
    put(log, json_line(50));
    server->plan({"hang"});
    endpoint.time_limit = 600s;
    auto up = telemetry::upload::Uploader::start(dir, log, endpoint);
    ASSERT_TRUE(server->wait_for_requests(1, 60s));
    up.request_stop();
    ASSERT_TRUE(await(up, 60s));
    // Forgetting a stored id is the shell's part when the user switches off.
    EXPECT_EQ(telemetry::upload::existing_install_id(dir), stored);
}

TEST_F(Pass, DroppingTheUploaderStopsAndJoinsThePass) {
    put(log, json_line(50));
    server->plan({"hang"});
    endpoint.time_limit = 600s;
    {
        auto up = telemetry::upload::Uploader::start(dir, log, endpoint);
        ASSERT_TRUE(server->wait_for_requests(1, 60s));
    }  // returns only once the thread has ended
    EXPECT_EQ(telemetry::upload::existing_install_id(dir), server->requests().at(0).headers.at("x-install-id"));
}

TEST_F(Folder, AThreadThatCannotStartIsReported) {
    const Endpoint nowhere{"https://127.0.0.1:9/v1/events", std::nullopt, 1s};
    // One pass that runs first (no log: nothing to send), so that a sanitizer's
    // first look at these types, which needs a free descriptor, is already done.
    {
        auto warm = telemetry::upload::Uploader::start(dir, log, nowhere);
        std::optional<Outcome> o;
        while (!(o = warm.poll())) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(o->describe(), "nothing new to send");
        ASSERT_TRUE(telemetry::upload::forget_install_id(dir));
    }
    // No descriptor left for the thread's stop signal: the pass cannot start.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto up = telemetry::upload::Uploader::start(dir, log, nowhere);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto o = up.poll();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->describe(), "could not send: the upload thread ended early");
    EXPECT_FALSE(fs::exists(dir / "install-id"));  // the pass never ran
}
