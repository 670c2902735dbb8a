/*
 * Runs the HTTPS test server, a Python script, in a fresh temporary folder and talks to it only
 * through that folder. start learns the port from the first line the script prints. plan writes
 * the answers and requests reads requests.jsonl; body_sent polls until the script writes a body-N
 * file, then reads it. The destructor kills and reaps the script and deletes the folder.
 */
#include "httptest/server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace httptest {
namespace {

namespace fs = std::filesystem;

// Skips any character outside the alphabet, '=' padding included, and emits a byte whenever 8 bits
// have gathered. For example, "TWE=" gives 'M' after W, then 'a' after E with 2 bits left over, so
// "Ma".
std::string decode_base64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

void clear_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

}  // namespace

std::expected<Server, std::string> Server::start() {
    clear_proxies();
    std::string pattern = (fs::temp_directory_path() / "nivra-https-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected("mkdtemp failed");
    const fs::path folder = pattern;

    int out[2];
    // Close-on-exec ends keep the pipe out of the child except as the stdout that dup2 gives it.
    // The parent closes its write end, so a read returns 0 once the child has gone.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = fs::path(NIVRA_TESTING_DIR) / "https_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::unexpected("cannot start the test server");
    }
    // From here the server owns the child and the folder, so if start returns an error below, its
    // destructor kills and removes both.
    Server server(folder, pid, 0);

    // Certificates are made first, so allow a few seconds on a loaded machine.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads until the first newline, the end of output or 30 seconds, polling in 100 ms steps.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // A first line such as "port 8443" yields port 8443, because atoi stops at the newline.
    if (line.rfind("port ", 0) != 0) return std::unexpected("the test server did not start: " + line);
    server.port_ = std::atoi(line.c_str() + 5);
    return server;
}

// Setting the source's pid to -1 and emptying its folder makes its destructor do nothing.
Server::Server(Server&& other) noexcept
    : folder_(std::move(other.folder_)), pid_(other.pid_), port_(other.port_) {
    other.pid_ = -1;
    other.folder_.clear();
}

Server::~Server() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Retries a waitpid interrupted by a signal, so the killed child is always reaped.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
}

std::string Server::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void Server::plan(const std::vector<std::string>& answers) const {
    const fs::path tmp = folder_ / "plan.tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        for (const auto& a : answers) f << a << '\n';
    }
    // Writing to a temporary name and renaming it over plan means a reader of plan sees either the
    // previous list or the whole new one, one answer per line.
    fs::rename(tmp, folder_ / "plan");
}

std::vector<Request> Server::requests() const {
    std::vector<Request> out;
    std::ifstream f(folder_ / "requests.jsonl");
    std::string line;
    while (std::getline(f, line)) {
        // Parses without exceptions. The first line that is not valid JSON ends the list, so a
        // partly written last line is left for a later call.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) break;  // a line still being written
        Request r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        for (const auto& [k, v] : j["headers"].items()) r.headers[k] = v.get<std::string>();
        r.body = decode_base64(j.value("body", ""));
        out.push_back(std::move(r));
    }
    return out;
}

// Rereads the whole file every 10 ms until at least count requests are logged, and returns false
// at the limit.
bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (requests().size() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits for body-<index> to appear, then reads one number from it. Returns none at the limit, or
// if the file does not yet hold a number.
std::optional<std::uint64_t> Server::body_sent(std::size_t index, std::chrono::milliseconds limit) const {
    const fs::path file = folder_ / ("body-" + std::to_string(index));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream f(file);
    std::uint64_t sent = 0;
    if (!(f >> sent)) return std::nullopt;
    return sent;
}

}  // namespace httptest
