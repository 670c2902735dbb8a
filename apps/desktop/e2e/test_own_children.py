#!/usr/bin/python3
"""End-to-end tests of what the program does to processes it did not start:
a script that runs it as `exec desktop ... 2> >(tee log)` leaves the reader
of its standard error as the program's child (the shell forked it before it
exec'd the program). An end at once kills the program's own children only,
and none of them holds the reader's pipe, so the reader reads on to its end
of file, which comes as the program ends, even while the encoder is held by
its storage (frozen: see test_hung_storage.py; harness.FrozenStorage).

Needs root and a loop device; skipped otherwise."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (BINARY, EARLIER, ENDS_WITHIN, FAST, SINE, WAIT, OnFrozenStorage, begun_file,  # noqa: E402,F401
                     blocked_in_kernel, children, earlier_file, partials, setUpModule, writing_encoder)


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def holders(target, but):
    """The processes other than `but` that hold a descriptor of `target` (as
    /proc/PID/fd shows it: "pipe:[1234]")."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == but:
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except (FileNotFoundError, PermissionError):
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    found.append(f"{pid} ({name_of(pid)}) as {fd}")
            except (FileNotFoundError, PermissionError):
                continue
    return found


class OwnChildren(OnFrozenStorage):
    def test_an_end_at_once_leaves_the_shells_reader_which_reads_to_its_end_as_the_program_ends(self):
        out = earlier_file(os.path.join(self.storage.folder, "o.mp4"))
        log = self.home.path("log")
        # The reader copies the log to the run's standard error too, which the test reads.
        r = self.run_program("-c", 'exec "$0" "$@" 2> >(exec tee "$LOG" >&2)', BINARY, self.midi, "--theme",
                             self.theme, "--export", out, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=writing_encoder(self.home), LOG=log), binary="/bin/bash")
        begun_file(self, out, r)
        named = {name_of(pid): pid for pid in children(r.proc.pid)}
        self.assertEqual(sorted(named), ["ffmpeg", "tee"], r.log())
        reader, encoder = named["tee"], named["ffmpeg"]
        pipe = os.readlink(f"/proc/{reader}/fd/0")
        self.storage.freeze()
        deadline = time.monotonic() + WAIT
        while not blocked_in_kernel(encoder):
            self.assertLess(time.monotonic(), deadline, "the frozen storage never held the encoder")
            time.sleep(0.05)

        r.proc.send_signal(signal.SIGQUIT)
        try:
            self.assertEqual(r.proc.wait(timeout=ENDS_WITHIN), 128 + signal.SIGQUIT, r.log())
        except subprocess.TimeoutExpired:
            self.fail(f"the program still runs {ENDS_WITHIN:.0f} s after SIGQUIT; the log:\n" + r.log())
        exited = time.monotonic()
        # Nothing of the program's holds the reader's pipe, the stuck encoder
        # included: its end of file is the program's end.
        self.assertEqual(holders(pipe, but=reader), [], "the reader's pipe is held after the program ended")
        # The reader, which the program did not start, reads on to that end.
        while True:
            try:
                pid, status = os.waitpid(reader, os.WNOHANG)
            except ChildProcessError:
                self.fail("the reader was ended and reaped by the program; the log:\n" + r.log())
            if pid:
                break
            self.assertLess(time.monotonic() - exited, ENDS_WITHIN, "the reader has seen no end of file "
                            f"{ENDS_WITHIN:.0f} s after the program ended")
            time.sleep(0.01)
        print(f"the reader ended {time.monotonic() - exited:.2f} s after the program", file=sys.stderr)
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                        f"the reader did not read to its end: wait status {status}; the log:\n" + r.log())
        with open(log) as f:
            self.assertIn("quit signal: ending at once", f.read().splitlines())
        # What the program left waits for the storage: once it answers, nothing stays.
        self.storage.thaw()
        deadline = time.monotonic() + WAIT
        while True:
            try:
                left = partials(out)
            except FileNotFoundError:  # a folder deleted between its listing and its reading
                left = ["a folder being deleted"]
            if not left:
                break
            self.assertLess(time.monotonic(), deadline, f"{left} stay beside the output; the log:\n" + r.log())
            time.sleep(0.05)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), EARLIER)


if __name__ == "__main__":
    unittest.main(verbosity=2)
