#!/usr/bin/python3
"""Tests of the harness's own promise about what a test stops: a share's
processes each lead a session of their own, out of reach of a signal to the
process group that ctest puts every test in; and a continue reaches only the
process the test stopped, never one that took its pid once it had ended.

Needs root (a pid namespace whose next pid the test chooses, a FUSE mount),
unshare, /dev/fuse, bindfs, sshfs and openssh-sftp-server; each test skips
without what it uses."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import SftpShare, Share  # noqa: E402

# Run as process 1 of a pid namespace of its own, where no other process takes
# pids: a sleeper the harness stopped is killed and reaped; the harness's
# continue of it must raise nothing. Then another one, whose pid is handed to
# a new sleeper (ns_last_pid), stopped by this script: the harness's continue
# of the first must leave it stopped. Prints "stopped", "continued", or "not
# staged" when the pid went elsewhere.
STAGED = """
import os, signal, subprocess, sys
sys.path.insert(0, sys.argv[1])
from harness import Stoppable, stopped

def sleeper():
    return subprocess.Popen(["sleep", "600"], start_new_session=True)

def ended_while_stopped():
    held = Stoppable(sleeper())
    held.stop()
    held.process.kill()
    held.process.wait()
    return held

ended_while_stopped().resume()
held = ended_while_stopped()
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(held.process.pid - 1))
other = sleeper()
if other.pid != held.process.pid:
    print("not staged")
else:
    os.kill(other.pid, signal.SIGSTOP)
    os.waitpid(other.pid, os.WUNTRACED)
    held.resume()
    print("stopped" if stopped(other.pid) else "continued")
other.kill()
other.wait()
"""


class Harness(unittest.TestCase):
    def test_a_continue_reaches_only_the_process_that_was_stopped(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a pid namespace of the test's own needs root and unshare")
        staged = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", STAGED,
                                 os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(staged.returncode, 0, staged.stderr)
        self.assertEqual(staged.stdout.strip(), "stopped", "the continue of an ended process reached the one that "
                         "took its pid; " + staged.stderr)

    def test_a_shares_processes_each_lead_a_session_of_their_own(self):
        for make in (Share, SftpShare):
            with self.subTest(share=make.__name__):
                share = make()
                self.addCleanup(share.remove)
                processes = [share.daemon] + ([share.server] if make is SftpShare else [])
                for process in processes:
                    self.assertEqual(os.getsid(process.pid), process.pid, process.args)
                share.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)
