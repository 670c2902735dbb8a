#pragma once
// A local HTTPS server for the tests of the upload: Python's standard library
// behind a throw-away certificate authority, listening on 127.0.0.1 only
// (testing/https_server.py). It records every request and answers each one as
// its plan says: a status, "hang" (no answer at all), or a 200 whose body is
// slow ("slowbody") or huge ("hugebody").
//
// Creating one also clears the proxy variables of the test process and sets
// NO_PROXY, so that a client honouring the environment goes straight to it.
// Create it before the test starts any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace httptest {

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class Server {
public:
    // Starts the server and waits until it listens.
    static std::expected<Server, std::string> start();

    Server(Server&& other) noexcept;
    Server& operator=(Server&&) = delete;
    Server(const Server&) = delete;
    ~Server();

    // "https://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;
    // The certificate authority that signed the server's certificate.
    std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }

    // How the requests from now on are answered, in order; the last entry holds
    // for every later one ("200", "503", "hang", ...).
    void plan(const std::vector<std::string>& answers) const;
    // Every request received so far, in order of arrival.
    std::vector<Request> requests() const;
    // Waits until at least `count` requests have arrived (false on time-out).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // For a "slowbody" or "hugebody" answer to request `index` (from 0): the
    // body bytes the server handed to the connection before it ended. Waits up
    // to `limit` for the answer to end; none when it did not.
    std::optional<std::uint64_t> body_sent(std::size_t index, std::chrono::milliseconds limit) const;

private:
    Server(std::filesystem::path folder, pid_t pid, int port) : folder_(std::move(folder)), pid_(pid), port_(port) {}

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace httptest
