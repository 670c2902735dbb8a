#!/usr/bin/python3
"""End-to-end tests of an export onto a share that shows owners and modes of
its own: an SMB share without Unix extensions (the default against a Windows
server and most NAS boxes: dir_mode, uid=, mode changes ignored), sshfs across
user ids, NTFS or FAT through FUSE, NFS with squashed ids. bindfs stands in for
them: a FUSE mount of a folder of the test's own that shows every folder 0755
and ignores (or refuses) chmod, or shows every file as another user's. The
video is put in place with nothing left beside it, and the log says once when
its folder could not be made private there.

Needs root, /dev/fuse and bindfs; skipped otherwise."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import WAIT  # noqa: E402
from test_export import FAST, SINE, STUB_VIDEO, ShortPiece, earlier_file, partials  # noqa: E402
from test_signals import GRACE, wait_until_the_watcher_waits  # noqa: E402

NOT_PRIVATE = "cannot be made private there"


class Share:
    """A bindfs mount at `folder` of a folder of its own, with `options`;
    `stop` and `resume` stop and continue its daemon (a share whose server has
    gone: every call on it waits, a close of a file too, since it asks the
    daemon to flush); `remove` unmounts it whatever its state."""

    def __init__(self, *options):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a FUSE mount needs root here")
        if not shutil.which("bindfs"):
            raise unittest.SkipTest("bindfs is missing")
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("no /dev/fuse")
        self.root = tempfile.mkdtemp(prefix="nivra-share-")
        self.source = os.path.join(self.root, "source")
        self.folder = os.path.join(self.root, "mount")
        os.mkdir(self.source)
        os.mkdir(self.folder)
        # In the foreground, so that its process is this one's child.
        self.daemon = subprocess.Popen(["bindfs", "-f", *options, self.source, self.folder],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + WAIT
        while os.stat(self.folder).st_dev == os.stat(self.root).st_dev:
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                error = self.daemon.stderr.read().decode(errors="replace").strip() if self.daemon.poll() is not None else ""
                self.daemon.kill()
                self.daemon.wait()
                shutil.rmtree(self.root)
                raise unittest.SkipTest(f"cannot mount bindfs here: {error}")
            time.sleep(0.01)

    def stop(self):
        os.kill(self.daemon.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.daemon.pid, signal.SIGCONT)

    def remove(self):
        if self.daemon.poll() is not None and not os.path.isdir(self.root):
            return
        self.resume()
        for unmount in (["fusermount3", "-u", self.folder], ["umount", self.folder], ["umount", "-l", self.folder]):
            if shutil.which(unmount[0]) and subprocess.run(unmount, stdout=subprocess.DEVNULL,
                                                           stderr=subprocess.DEVNULL).returncode == 0:
                break
        self.daemon.wait()
        shutil.rmtree(self.root, ignore_errors=True)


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


    def test_a_share_that_stops_answering_as_the_video_is_finished_holds_nothing_of_the_programs(self):
        # The program holds no file on the share (the video's lock is held by a
        # process of its own): when the share stops answering as the encoder
        # ends, the window draws on, a second signal ends the program at once
        # and its streams with it, and the video goes in place once the share
        # answers.
        share = Share()
        self.addCleanup(share.remove)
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
        share.stop()
        with open(os.path.join(self.stub_dir, "go"), "w"):
            pass
        r.skip_seen()
        r.wait_for(r"frames: [1-9]\d* in ")
        r.wait_for(r"frames: [1-9]\d* in ")
        self.assertNotIn("export: wrote", r.log())
        r.terminate()
        r.wait_for(r"export: the exit waits for the output's storage to answer", timeout=WAIT)
        wait_until_the_watcher_waits(self, r)
        time.sleep(GRACE)
        r.terminate()
        try:
            status = r.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("a second SIGTERM: the program still runs 20 s later; the log:\n" + r.log())
        self.assertEqual(status, 128 + signal.SIGTERM, r.log())
        r._reader.join(timeout=20)
        self.assertFalse(r._reader.is_alive(), "the program's standard error is still open after its end")
        r.wait_for(rf"export: a helper process judges the video and puts it in place at {re.escape(out)}")
        share.resume()
        deadline = time.monotonic() + WAIT
        while True:
            with open(out, "rb") as f:
                if f.read() == STUB_VIDEO and not partials(out):
                    break
            self.assertLess(time.monotonic(), deadline, f"no video in place; {partials(out)} beside it")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main(verbosity=2)
