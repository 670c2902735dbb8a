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
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_export import FAST, SINE, STUB_VIDEO, ShortPiece, earlier_file  # noqa: E402

NOT_PRIVATE = "cannot be made private there"


class Share:
    """A bindfs mount at `folder` of a folder of its own, with `options`;
    `remove` unmounts it whatever its state."""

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
        mounted = subprocess.run(["bindfs", *options, self.source, self.folder], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        if mounted.returncode != 0:
            shutil.rmtree(self.root)
            raise unittest.SkipTest(f"cannot mount bindfs here: {mounted.stderr.strip()}")

    def remove(self):
        for unmount in (["fusermount3", "-u", self.folder], ["umount", self.folder], ["umount", "-l", self.folder]):
            if shutil.which(unmount[0]) and subprocess.run(unmount, stdout=subprocess.DEVNULL,
                                                           stderr=subprocess.DEVNULL).returncode == 0:
                break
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
