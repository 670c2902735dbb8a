#pragma once
// An older kernel, as far as a spawn can tell: close_range refused by a
// seccomp filter, so that a test or a benchmark on a new kernel takes the
// path a kernel without it (or without its CLOSE_RANGE_CLOEXEC) takes.

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace proctest {

// The system-call numbers' architecture, for the filter; 0 for one these
// helpers do not know (no filter can be made there).
#if defined(__x86_64__)
inline constexpr __u32 kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr __u32 kSeccompArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr __u32 kSeccompArch = 0;
#endif

// Makes close_range fail with `error` in this process and all it starts from
// now on, as a kernel without it (ENOSYS, before 5.9) or without its
// CLOSE_RANGE_CLOEXEC (EINVAL, before 5.11) does; for good: a process of its
// own (a death test's, a benchmark) takes it. False, with errno, when it cannot.
inline bool refuse_close_range(int error) {
    if (kSeccompArch == 0) {
        errno = ENOSYS;
        return false;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace proctest
