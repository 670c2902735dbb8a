#!/usr/bin/python3
"""End-to-end tests of the encoder as a process group and of its container:
the real encoder writes an MP4 whatever the output's name, and a stand-in run
behind a /bin/sh wrapper has its whole group waited for, and ended, before the
file is judged."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (ENCODER_STUB, FAST, FRAMES, SINE, STUB_VIDEO, WAIT, ShortPiece, children,  # noqa: E402,F401
                     reap_children, setUpModule, small_midi)

# The boxes of a whole MP4, too small to play: what the stand-ins write.
WHOLE = STUB_VIDEO


# An encoder that, on SIGTERM, stops taking frames and needs its CPU for a
# while to finish a whole file (as the real one flushes and writes its end).
# It notes "ready" once its handler is in place, and closes its standard error,
# so that nothing but a wait for the whole group holds the program back.
SLOW_TO_FINISH = """import os, signal, sys, time
termed = []
signal.signal(signal.SIGTERM, lambda *_: termed.append(1))
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
open(os.path.join(os.environ["GROUP_DIR"], "ready"), "w").close()
while not termed and sys.stdin.buffer.read1(1 << 20):
    pass
os.close(0)
t = time.process_time()
while time.process_time() - t < 1.5:
    pass
with open(sys.argv[-1][len("file:"):], "wb") as f:
    f.write(%r)
""" % WHOLE


def probe(path):
    """The container's format names and each stream's type and frame count, as ffprobe reads them."""
    cmd = ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
           "format=format_name:stream=codec_type,nb_read_frames", "-of", "json", path]
    return json.loads(subprocess.run(cmd, check=True, capture_output=True).stdout)


class EncoderGroup(ShortPiece):
    def setUp(self):
        super().setUp()
        self.dir = self.home.path("group")
        os.mkdir(self.dir)

    def tearDown(self):
        super().tearDown()
        reap_children(running_only=True)

    def wrapper(self, body):
        """A /bin/sh script as FFMPEG, which runs `body` (and does not exec the last command)."""
        program = self.home.path("ffmpeg-wrapper")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n:\n")
        os.chmod(program, 0o755)
        return program

    def wait_for_file(self, name, what):
        path = os.path.join(self.dir, name)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, f"the encoder never {what}")
            time.sleep(0.05)

    def long_export(self, out, program):
        """An export of a one-minute piece through `program`, stopped early."""
        long = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 1.0), (64, 59.0, 1.0)))
        return self.run_program(long, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                                env=dict(FAST, FFMPEG=program, GROUP_DIR=self.dir, STUB_DIR=self.dir))

    def test_a_logout_finds_the_encoder_behind_a_shell_wrapper_and_its_file_is_judged_once_it_is_whole(self):
        script = os.path.join(self.dir, "encoder.py")
        with open(script, "w") as f:
            f.write(SLOW_TO_FINISH)
        out = self.home.path("long.mp4")
        r = self.long_export(out, self.wrapper(f'/usr/bin/python3 "{script}" "$@"'))
        self.wait_for_file("ready", "started")
        r.wait_for(r"export: frame \d+/\d+ ")
        # A logout: SIGTERM to the program and to its encoder's whole group at
        # once. The shell ends at once; the encoder behind it finishes its file.
        encoders = children(r.proc.pid)
        self.assertEqual(len(encoders), 1, r.log())
        r.proc.send_signal(signal.SIGTERM)
        os.killpg(encoders[0], signal.SIGTERM)
        self.assertEqual(r.finish(), 1, r.log())
        r.wait_for(rf"export: wrote {re.escape(out)} \(\d+ frames[^,]*, .*, cut short$")
        self.assertNotIn("export: failed", r.log())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), WHOLE)
        self.assertEqual(reap_children(running_only=True), [], "left behind by the program; its log:\n" + r.log())

    def test_what_the_encoder_leaves_in_its_group_ends_with_the_export(self):
        out = self.home.path("left.mp4")
        program = self.wrapper(f'(sleep 300) &\nSTUB_MODE=slow /usr/bin/python3 "{ENCODER_STUB}" "$@"')
        r = self.long_export(out, program)
        self.wait_for_file("pid", "started")
        r.wait_for(r"export: frame \d+/\d+ ")
        r.terminate()
        self.assertEqual(r.finish(), 1, r.log())
        r.wait_for(r"export: ffmpeg ended, but 1 process\(es\) of its group still ran .* they are killed")
        r.wait_for(rf"export: wrote {re.escape(out)} \(\d+ frames[^,]*, .*, cut short$")
        self.assertEqual(reap_children(running_only=True), [], "left behind by the program; its log:\n" + r.log())

    def test_a_wrapper_that_does_not_pass_descriptor_3_on_fails_the_export_saying_so(self):
        # The real encoder writes through its descriptor 3. A wrapper such as
        # `sudo -n ffmpeg "$@"` closes it (or leaves another file there), and
        # the encoder cannot open its output: it fails at the first frames,
        # and the failure says what the wrapper must do.
        ffmpeg = shutil.which("ffmpeg")
        if not ffmpeg:
            self.fail("ffmpeg is missing")
        # Closed, the number goes to the first file the encoder opens itself,
        # as often as not before its output: "Not a directory" either way.
        error = "(No such file or directory|Not a directory)"
        for name, redirect in (("closed", "3<&-"), ("another file", "3</dev/null")):
            with self.subTest(descriptor_3=name):
                program = self.home.path(f"ffmpeg {name}")
                with open(program, "w") as f:
                    f.write(f'#!/bin/sh\nexec {redirect} "{ffmpeg}" "$@"\n')
                os.chmod(program, 0o755)
                out = self.home.path(f"{name}.mp4")
                r = self.run_program(self.midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                                     env=dict(FAST, FFMPEG=program))
                self.assertEqual(r.finish(), 1, r.log())
                r.wait_for(r"export: failed: writing frame \d+: Broken pipe$")
                r.wait_for(r"^ffmpeg said:$")
                r.wait_for(rf"^  file:/proc/self/fd/3/partial\.mp4: {error}$")
                r.wait_for(r"^the encoder could not reach its output through descriptor 3: a wrapper that runs it must "
                           r"keep descriptor 3 open \(sudo closes it unless allowed to keep it with -C 4\)$")
                self.assertFalse(os.path.exists(out), r.log())
                self.assertEqual(reap_children(running_only=True), [], "left behind by the program; its log:\n" + r.log())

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
