#pragma once
// Child processes: an argument vector (never a shell), a clean signal state
// and a process group of their own, so stopping one also stops what it started.

#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace desktop::process {

// A running child. Dropping it stops the whole group and reaps it.
class Child {
public:
    // Starts `argv[0]` found on PATH. Standard input and error go to the null
    // device; standard output too unless `capture` is set, in which case it is
    // a non-blocking pipe readable through `read_available`.
    static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, bool capture);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Appends whatever output is waiting, without blocking.
    void read_available(std::string& out);
    // The exit status once the child has ended (reaping it), none while it runs.
    std::optional<int> try_wait();
    // Blocks until the child ends; its wait status.
    int wait();

    pid_t pid() const { return pid_; }

private:
    Child(pid_t pid, int out) : pid_(pid), out_(out) {}
    void stop();

    pid_t pid_ = -1;
    int out_ = -1;
};

// Runs a command to its end with every standard stream on the null device;
// true when it exited with status 0.
bool run_quietly(const std::vector<std::string>& argv);

}  // namespace desktop::process
