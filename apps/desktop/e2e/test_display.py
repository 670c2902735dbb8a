#!/usr/bin/python3
"""End-to-end tests of the program's connection to the X server: a start on a
server that has no other client, and an export whose X server goes (killed, or
with the whole session at a logout)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (FAST, GRACE, SINE, SOURCE, STUB_VIDEO, THEME, WAIT, Case, assert_untouched,  # noqa: E402,F401
                     children, earlier_file, partials, private_folder, probe, reap_children, setUpModule, small_midi,
                     watcher_waits, write_wav, x_server)

assert setUpModule  # this module's too: what the program leaves running comes to the test

# The window statistics line, once a second once the window draws.
FRAMES_LINE = r"frames: \d+ in "

# A stand-in encoder that takes every frame until its input ends (noting its
# first bytes in STUB_DIR/reading and the end in STUB_DIR/ended), and writes a whole MP4 (STUB_VIDEO) only once
# STUB_DIR/go exists: the program's finish is under way in between.
GATED_ENCODER = f"""#!/usr/bin/python3
import os, sys, time
out_dir = os.environ["STUB_DIR"]
with open(os.path.join(out_dir, "pid"), "w") as f:
    f.write(str(os.getpid()))
if sys.stdin.buffer.read(1 << 20):
    open(os.path.join(out_dir, "reading"), "w").close()
    while sys.stdin.buffer.read(1 << 20):
        pass
open(os.path.join(out_dir, "ended"), "w").close()
# Spins rather than sleeps: it counts as at work, so the exit's idle limit
# leaves it be however long the test takes to send what it sends meanwhile.
while not os.path.exists(os.path.join(out_dir, "go")):
    pass
output = sys.argv[-1]
with open(output[len("file:"):] if output.startswith("file:") else output, "wb") as f:
    f.write({STUB_VIDEO!r})
"""

# Stands in for the program under scripts/run: marks the root window, leaves
# the server with no client for a second (a server that resets does so then,
# and forgets the mark), and ends with 0 only if the mark is still there.
MARK_AND_RETURN = """#!/usr/bin/python3
import sys, time
from Xlib import Xatom, display
d = display.Display()
d.screen().root.change_property(d.intern_atom("NIVRA_TEST_MARK"), Xatom.STRING, 8, b"kept")
d.sync()  # the mark is on the server before the connection closes
d.close()
time.sleep(1)
d = display.Display()
mark = d.screen().root.get_full_property(d.intern_atom("NIVRA_TEST_MARK"), Xatom.STRING)
sys.exit(0 if mark and mark.value == b"kept" else 4)
"""


class Display(Case):
    def setUp(self):
        super().setUp()
        self.midi = small_midi(self.home.path("a.mid"), notes=((60, 0.0, 0.5), (64, 0.25, 0.5)))
        # Twenty minutes of music: an export of it is still encoding whenever the test acts.
        self.long = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 1.0), (64, 1199.0, 1.0)))
        self.theme = self.home.path("short.toml")
        with open(self.theme, "w") as f:
            f.write(THEME)

    def tearDown(self):
        super().tearDown()
        reap_children()

    def assert_nothing_left(self, r):
        self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())

    def wait_until(self, done, what):
        """Until `done()` is true, while the last run goes on; `what` the encoder does by then."""
        r = self.runs[-1]
        end = time.monotonic() + WAIT
        while not done():
            self.assertIsNone(r.proc.poll(), f"the program ended before the encoder {what}; its log:\n" + r.log())
            self.assertLess(time.monotonic(), end, f"the encoder never {what}")
            time.sleep(0.05)

    def wait_for_file(self, path, what):
        """A file the encoder writes when something has happened to it."""
        self.wait_until(lambda: os.path.exists(path), what)

    def test_a_start_on_a_server_with_no_other_client_opens_the_window(self):
        # The program is the server's only client: its start must not leave the
        # server with none, which resets it (a plain server) or ends it
        # (-terminate) under the connection that comes next.
        for flags in (["-terminate"], []):
            with self.subTest(flags=flags), x_server(*flags) as (display, xvfb):
                r = self.run_program(self.midi, env={"DISPLAY": display})
                r.wait_for(FRAMES_LINE)
                r.terminate()
                self.assertEqual(r.finish(), 0, r.log())
                self.assertNotIn("Failed to open display", r.log())

    def test_scripts_runs_own_x_server_never_resets(self):
        # Its program is the server's only client: when that client's last
        # connection closes, the server must stay as it is for the next one.
        program = self.home.path("mark-and-return")
        with open(program, "w") as f:
            f.write(MARK_AND_RETURN)
        os.chmod(program, 0o755)
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env["NIVRA_RUN_PROGRAM"] = program
        run = subprocess.run([os.path.join(SOURCE, "scripts", "run")], env=env, capture_output=True, text=True,
                             timeout=WAIT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_an_x_server_lost_while_encoding_leaves_a_playable_shorter_video(self):
        if not shutil.which("ffprobe"):
            self.fail("ffprobe is missing")
        sound = write_wav(self.home.path("long.wav"), 1200, rate=16000, tone=False)
        # How the server goes: killed alone, or with the session at a logout,
        # which sends SIGTERM to the program, its encoder's group and the
        # server at once.
        for end in ("server killed", "logout"):
            with self.subTest(end=end), x_server("-noreset") as (display, xvfb):
                out = earlier_file(self.home.path(f"long {end}.mp4"))
                r = self.run_program(self.long, "--theme", self.theme, "--export", out, "--audio", sound,
                                     env=dict(FAST, DISPLAY=display))
                # The encoder has frames once it has begun its file.
                r.wait_for(r"export: \d+x\d+ at 60 fps")
                partial = os.path.join(private_folder(out, r), "partial.mp4")
                self.wait_until(lambda: os.path.getsize(partial) > 0, "began its file")
                if end == "logout":
                    encoders = children(r.proc.pid)  # the encoder is the only child of a command-line export
                    self.assertEqual(len(encoders), 1, r.log())
                    r.proc.send_signal(signal.SIGTERM)
                    os.killpg(encoders[0], signal.SIGTERM)
                    xvfb.terminate()
                else:
                    xvfb.kill()
                xvfb.wait()
                self.assertEqual(r.finish(), 1, r.log())
                wrote = int(r.wait_for(rf"export: wrote {re.escape(out)} \((\d+) frames, .*, cut short$").group(1))
                self.assertNotIn("export: failed", r.log())
                streams = {s["codec_type"]: s for s in probe(out)}
                self.assertEqual(int(streams["video"]["nb_read_frames"]), wrote, r.log())
                self.assertGreater(wrote, 0)
                self.assertEqual(partials(out), [], r.log())
                self.assert_nothing_left(r)

    def test_an_x_server_lost_before_the_encoder_has_a_frame_writes_nothing(self):
        # While the sound renders (twenty minutes of it), or with an encoder that
        # never reads a frame, which the finish stops after the exit's idle limit.
        stub, folder = self.encoder_stub()
        for when in ("sound", "stalled encoder"):
            with self.subTest(when=when), x_server("-noreset") as (display, xvfb):
                out = earlier_file(self.home.path(f"o {when}.mp4"))
                midi = self.long if when == "sound" else self.midi
                env = dict(FAST, FFMPEG=stub, STUB_DIR=folder, STUB_MODE="stall", DISPLAY=display)
                r = self.run_program(midi, "--theme", self.theme, "--export", out, "--soundfont", SINE, env=env)
                wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
                if when != "sound":
                    r.wait_for(r"export: sound rendered from")
                    self.wait_for_file(os.path.join(folder, "pid"), "started")
                xvfb.kill()
                xvfb.wait()
                self.assertEqual(r.finish(), 1, r.log())
                r.wait_for("export: failed: ")
                if when == "sound":
                    self.assertIn("export: stopped while the sound was rendering, nothing written", r.log())
                self.assertFalse(os.path.exists(wav), "the temporary WAV stays behind; the log:\n" + r.log())
                assert_untouched(self, out, r)
                self.assert_nothing_left(r)

    def test_signals_while_a_lost_x_servers_export_finishes(self):
        # The first signal asks for the end that follows the finish under way
        # and says so (there is no window to close), touching nothing of the
        # lost connection; a second one ends at once, as always.
        sound = write_wav(self.home.path("short.wav"), 1, tone=False)
        encoder = self.home.path("gated-ffmpeg")
        with open(encoder, "w") as f:
            f.write(GATED_ENCODER)
        os.chmod(encoder, 0o755)
        for signals in ([signal.SIGTERM], [signal.SIGTERM, signal.SIGINT]):
            with self.subTest(signals=signals), x_server("-noreset") as (display, xvfb):
                folder = self.home.path(f"stub {len(signals)}")
                os.mkdir(folder)
                out = earlier_file(self.home.path(f"o {len(signals)}.mp4"))
                r = self.run_program(self.long, "--theme", self.theme, "--export", out, "--audio", sound,
                                     env=dict(FAST, FFMPEG=encoder, STUB_DIR=folder, DISPLAY=display))
                self.wait_for_file(os.path.join(folder, "reading"), "took a frame")
                xvfb.kill()
                xvfb.wait()
                r.wait_for(r"export: the connection to the X server was lost at frame \d+/\d+, finishing the file")
                self.wait_for_file(os.path.join(folder, "ended"), "saw the end of its input")
                for i, sig in enumerate(signals):
                    if i > 0:
                        # Past the first request's grace, so that this one is a second request.
                        deadline = time.monotonic() + WAIT
                        while not watcher_waits(r.proc.pid):
                            self.assertLess(time.monotonic(), deadline, "the watcher never waited again")
                            time.sleep(0.001)
                        time.sleep(GRACE)
                    r.proc.send_signal(sig)
                    if i == 0:
                        said = r.wait_for(r"signal: \S+ received.*$").group(0)
                        self.assertRegex(said, r"signal: Terminated received while the export's video is finished: "
                                               r"the program ends once it is \(")
                    else:
                        r.wait_for(r"^second signal: ending at once$")
                if len(signals) == 1:
                    open(os.path.join(folder, "go"), "w").close()
                    self.assertEqual(r.finish(), 1, r.log())
                    r.wait_for(rf"export: wrote {re.escape(out)} \(\d+ frames[^,]*, .*, cut short$")
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), STUB_VIDEO)
                    self.assertEqual(partials(out), [], r.log())
                else:
                    self.assertEqual(r.finish(), 128 + signals[-1], r.log())
                    assert_untouched(self, out, r)
                self.assert_nothing_left(r)


if __name__ == "__main__":
    unittest.main(verbosity=2)
