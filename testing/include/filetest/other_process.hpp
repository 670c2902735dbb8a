#pragma once
// Writers in a process of their own, for the tests of clean-ups that must
// tell a live writer from a dead one by its file's lock alone: one that holds
// what it made until the test lets it go (a run in another PID namespace or on
// another machine, whose process id says nothing here), and one killed right
// after it made its files (no destructor ran, so only the kernel let go of its
// locks). Each runs its function in a forked child, so the function must not
// need this process's other threads.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace filetest {

// Whether this process can take a write lock on the file at `path` now, as a
// clean-up would (an open file description lock, without waiting); false
// when another open file, of this process or another, holds one.
inline bool lockable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    const bool locked = ::fcntl(fd, F_OFD_SETLK, &l) == 0;
    ::close(fd);
    return locked;
}

// Runs `make` in a child that then stays until this object goes.
class HoldingProcess {
public:
    explicit HoldingProcess(const std::function<void()>& make) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            make();
            char c = 'x';
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        made_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;
    ~HoldingProcess() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // Whether the child has made its files and holds them.
    bool holding() const { return made_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool made_ = false;
};

// Runs `make` in a child that ends at once without its destructors, as a
// killed one does (what `make` holds in its own locals it ends with ::_exit
// itself, 0 for done); whether it got that far.
inline bool in_a_killed_process(const std::function<void()>& make) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        make();
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace filetest
