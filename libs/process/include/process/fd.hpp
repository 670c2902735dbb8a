/*
 * Owns one file descriptor and closes it on reset or destruction; a move hands it over and leaves
 * the source at -1, so it is closed only once.
 */
#pragma once
// Stand-in owning descriptor until the shared one lands.
#include <unistd.h>
#include <utility>
namespace process {
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Closes any descriptor held before taking `fd`; the default -1 leaves the object empty.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
private:
    int fd_ = -1;
};
}  // namespace process
