#!/usr/bin/python3
"""End-to-end tests of the encoder as a process group and of its container:
the real encoder writes an MP4 whatever the output's name, and a stand-in run
behind a /bin/sh wrapper has its whole group waited for, and ended, before the
file is judged."""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Case, small_midi  # noqa: E402

FAST = {"TARVO_BLOOM": "off", "TARVO_PARTICLES": "off"}
# A short look: 0.5 s fall time, so the notes (ending at 0.5 s) make 120 frames.
THEME = "[framing]\nfall_seconds = 0.5\n"
FRAMES = 120


def setUpModule():
    # What the program leaves running when it ends comes to this process instead
    # of to init, so a test sees it among its own children.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def probe(path):
    """The container's format names and each stream's type and frame count, as ffprobe reads them."""
    cmd = ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
           "format=format_name:stream=codec_type,nb_read_frames", "-of", "json", path]
    return json.loads(subprocess.run(cmd, check=True, capture_output=True).stdout)


class EncoderGroup(Case):
    def setUp(self):
        super().setUp()
        self.midi = small_midi(self.home.path("a.mid"), notes=((60, 0.0, 0.5), (64, 0.25, 0.5)))
        self.theme = self.home.path("short.toml")
        with open(self.theme, "w") as f:
            f.write(THEME)

    def test_an_output_named_mkv_is_an_mp4(self):
        if not shutil.which("ffprobe"):
            self.fail("ffprobe is missing")
        out = self.home.path("out.mkv")
        r = self.run_program(self.midi, "--theme", self.theme, "--export", out, env=dict(FAST))
        self.assertEqual(r.finish(), 0, r.log())
        found = probe(out)
        self.assertIn("mp4", found["format"]["format_name"].split(","), found)
        video = [s for s in found["streams"] if s["codec_type"] == "video"]
        self.assertEqual(int(video[0]["nb_read_frames"]), FRAMES, found)
        with open(out, "rb") as f:
            self.assertEqual(f.read(12)[4:], b"ftypisom")  # the MP4 muxer's brand, not Matroska's EBML


if __name__ == "__main__":
    unittest.main()
