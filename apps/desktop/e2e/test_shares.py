#!/usr/bin/python3
"""End-to-end tests of an export onto a share that shows owners and modes of
its own: an SMB share without Unix extensions (the default against a Windows
server and most NAS boxes: dir_mode, uid=, mode changes ignored), sshfs across
user ids, NTFS or FAT through FUSE, NFS with squashed ids. bindfs stands in for
them: a FUSE mount of a folder of the test's own that shows every folder 0755
and ignores (or refuses) chmod, or shows every file as another user's. The
video is put in place with nothing left beside it, and the log says once when
its folder could not be made private there. A share that stops answering is
an sshfs mount (harness.SftpShare) whose server, or sshfs itself, is stopped.

Needs root, /dev/fuse, bindfs, sshfs and openssh-sftp-server; each test
skips without what it uses."""
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (ENDS_WITHIN, FAST, GRACE, SINE, STUB_VIDEO, WAIT, SftpShare, Share, ShortPiece,  # noqa: E402,F401
                     earlier_file, helpers_done, partials, setUpModule, wait_unheld, wait_until_the_watcher_waits,
                     waits_for_fuse)

NOT_PRIVATE = "cannot be made private there"

# A writer of the test's own: opens the file FILE on a share (which must
# answer then) and says "open"; then, for each line it is given, "write"
# writes the file's first byte again, unchanged, and says "written", "close"
# closes the file and says "closed".
WRITER = """import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
first = os.pread(fd, 1, 0)
print("open", flush=True)
for line in sys.stdin:
    if line == "write\\n":
        os.pwrite(fd, first, 0)
        print("written", flush=True)
    elif line == "close\\n":
        os.close(fd)
        print("closed", flush=True)
"""


class Writer:
    """WRITER on the file at `path`, once it is open."""

    def __init__(self, path):
        self.process = subprocess.Popen([sys.executable, "-c", WRITER, path], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, bufsize=0)
        if self.said() != "open":
            raise AssertionError(f"the writer could not open {path}")

    def said(self, within=WAIT):
        """Its next line, or None when it says none `within` seconds."""
        ready, _, _ = select.select([self.process.stdout], [], [], within)
        return self.process.stdout.readline().decode().strip() if ready else None

    def write(self):
        """Writes; the write must return (sshfs answers it itself while its server is stopped)."""
        self.process.stdin.write(b"write\n")
        if self.said() != "written":
            raise AssertionError("the writer's write waited for the share")

    def close(self):
        """Asks it to close the file; `said` then tells when it has."""
        self.process.stdin.write(b"close\n")

    def end(self):
        """Ends, closing the file if it is open, once the share answers."""
        self.process.stdin.close()
        self.process.wait(timeout=WAIT)


class Shares(ShortPiece):
    def test_an_export_onto_a_share_with_owners_and_modes_of_its_own_puts_the_video_in_place(self):
        cases = [
            # Folders 0755 whatever mkdir asked, chmod silently ignored.
            ("folders shown 0755, chmod ignored", ["--perms=0755", "--chmod-ignore"], False),
            # Every file shown as another user's; modes kept.
            ("every file another user's", ["--force-user=nobody", "--force-group=nogroup"], True),
            # chmod refused outright, as a driver without modes does.
            ("folders shown 0755, chmod refused", ["--perms=0755", "--chmod-deny"], False),
        ]
        for name, options, private in cases:
            with self.subTest(share=name):
                share = Share(*options)
                self.addCleanup(share.remove)
                out = earlier_file(os.path.join(share.folder, "o.mp4"))
                r = self.run_program(self.midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                                     env=dict(FAST, FFMPEG=self.stub, STUB_DIR=self.stub_dir))
                self.assertEqual(r.finish(), 0, r.log())
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), STUB_VIDEO, r.log())
                self.assertEqual(sorted(os.listdir(share.folder)), ["o.mp4"], r.log())
                self.assertEqual(sorted(os.listdir(share.source)), ["o.mp4"], r.log())
                said = [line for line in r.lines if NOT_PRIVATE in line]
                self.assertEqual(len(said), 0 if private else 1, r.log())
                share.remove()

    def test_what_a_stopped_sftp_share_holds_a_close_for(self):
        # What the tests that show that no close of the program's waits stand
        # on. With the share's server stopped, a write returns (sshfs buffers
        # it) and a close through its descriptor waits for the server; a close
        # through another one does not. With sshfs itself stopped, every close
        # waits. `held` only bounds how long this test looks at a close that
        # waits: one that returned at all would fail it.
        held = 3.0
        share = SftpShare()
        self.addCleanup(share.remove)
        path = os.path.join(share.folder, "file")
        with open(path, "wb") as f:
            f.write(b"written while the share answers")
        cases = [
            ("its server", "the writer", True),
            ("its server", "another descriptor", False),
            ("sshfs", "another descriptor", True),
        ]
        for stopped, closer, holds in cases:
            with self.subTest(stopped=stopped, closer=closer):
                writer, other = Writer(path), Writer(path)
                try:
                    if stopped == "its server":
                        share.stop()
                        writer.write()
                    else:
                        share.hang()
                    closing = writer if closer == "the writer" else other
                    closing.close()
                    if holds:
                        self.assertIsNone(closing.said(held), "the close returned while the share was stopped")
                        self.assertTrue(waits_for_fuse(closing.process.pid), "the close waits, but not for the share")
                        share.resume()
                    self.assertEqual(closing.said(), "closed")
                finally:
                    share.resume()
                    writer.end()
                    other.end()
        with open(os.path.join(share.source, "file"), "rb") as f:
            self.assertEqual(f.read(), b"written while the share answers")

    def test_a_share_that_stops_answering_as_the_video_is_finished_holds_nothing_of_the_programs(self):
        # The program holds no file on the share (the video's lock is held by a
        # process of its own) and makes no call there: when the share stops
        # answering as the encoder ends, the window draws on, a second signal
        # ends the program at once and its streams with it, and the video goes
        # in place once the share answers. sshfs itself stopped, which holds
        # every close (one of the program's would hold its end), or its server
        # gone.
        for stopped in ("sshfs", "its server"):
            with self.subTest(stopped=stopped):
                share = SftpShare()
                self.addCleanup(share.remove)
                try:
                    self.stop_as_the_video_is_finished(share, stopped)
                finally:
                    share.resume()  # so that the program, if it waits there, can be killed
                    for r in self.runs:
                        r.kill()
                share.remove()

    def stop_as_the_video_is_finished(self, share, stopped):
        for name in ("written", "go"):
            if os.path.exists(os.path.join(self.stub_dir, name)):
                os.remove(os.path.join(self.stub_dir, name))
        out = earlier_file(os.path.join(share.folder, "o.mp4"))
        r = self.run_program(self.midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=self.stub, STUB_DIR=self.stub_dir, STUB_MODE="hold"))
        deadline = time.monotonic() + WAIT
        while not os.path.exists(os.path.join(self.stub_dir, "written")):
            self.assertLess(time.monotonic(), deadline, "the encoder never wrote its file; the log:\n" + r.log())
            time.sleep(0.05)
        held = [os.readlink(f"/proc/{r.proc.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{r.proc.pid}/fd")]
        on_share = [p for p in held if p.startswith(share.folder) and not os.path.isdir(p)]
        self.assertEqual(on_share, [], "the program holds files on the share")
        if stopped == "its server":
            share.stop()
        else:
            share.hang()
        with open(os.path.join(self.stub_dir, "go"), "w"):
            pass

        def unheld(pattern):
            return wait_unheld(self, r, pattern, waits_for_fuse, "the stopped share")
        r.skip_seen()
        unheld(r"frames: [1-9]\d* in ")
        unheld(r"frames: [1-9]\d* in ")
        self.assertNotIn("export: wrote", r.log())
        r.terminate()
        unheld(r"export: the exit waits for the output's storage to answer")
        wait_until_the_watcher_waits(self, r)
        time.sleep(GRACE)
        r.terminate()
        deadline = time.monotonic() + ENDS_WITHIN
        while r.proc.poll() is None:
            self.assertFalse(waits_for_fuse(r.proc.pid), "a thread of the program waits for the stopped share as "
                             "it ends; the log:\n" + r.log())
            self.assertLess(time.monotonic(), deadline, f"a second SIGTERM: the program still runs {ENDS_WITHIN:.0f} "
                            "s later; the log:\n" + r.log())
            time.sleep(0.01)
        self.assertEqual(r.proc.returncode, 128 + signal.SIGTERM, r.log())
        r._reader.join(timeout=ENDS_WITHIN)
        self.assertFalse(r._reader.is_alive(), "the program's standard error is still open after its end")
        r.wait_for(rf"export: a helper process judges the video and puts it in place at {re.escape(out)}")
        share.resume()
        # Judged once the helpers are done: while one renames, the share shows
        # a state between two (the earlier file hidden, the video not yet there).
        helpers_done(self, r)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO, r.log())
        self.assertEqual(partials(out), [], r.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
