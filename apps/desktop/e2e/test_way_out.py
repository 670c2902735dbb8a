#!/usr/bin/python3
"""End-to-end tests of the program's way out, with a signal sent exactly at a
step of it (TARVO_SIGNAL_AT makes the program send it to itself there and
wait until its signal watcher has dealt with it, so no timing is hoped for):
once a whole command-line export has said "wrote", a signal in the steps
that follow never changes its status 0; and an exit that begins by finishing
the video of a window the user closed takes a first signal at its very first
step as asking for what is under way (a logout after the close)."""
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (FAST, HOLDING_ENCODER, SINE, STUB_VIDEO, WAIT, ShortPiece, earlier_file,  # noqa: E402,F401
                     partials, reap_children, setUpModule, small_midi)

# The steps of the way out, in order (main.cpp), and what the watcher says of
# a signal there: the exit's start ends at once, with the status the export
# settled; from the run's end on the run's own status stands; once the
# watcher is joined the signal is held back and goes with the process.
STEPS = {
    "exit": r"^(signal during the exit|quit signal): ending at once$",
    "run-end": r"received as the program ends: it ends now with the run's status 0$",
    "app-gone": r"received as the program ends: it ends now with the run's status 0$",
    "libraries-stopped": r"received as the program ends: it ends now with the run's status 0$",
    "window-system-ended": r"received as the program ends: it ends now with the run's status 0$",
    "watcher-joined": None,
}
NAMES = {signal.SIGINT: "INT", signal.SIGTERM: "TERM", signal.SIGHUP: "HUP", signal.SIGQUIT: "QUIT"}


class WayOut(ShortPiece):
    def tearDown(self):
        super().tearDown()
        reap_children()

    # Once a whole command-line export has said "wrote", a signal at a later
    # step never changes its status 0: every signal of the class where the
    # phase differs (the run ended, no watcher, the exit), SIGTERM at every
    # other step. Each phase a test of its own; the first case that fails
    # ends it.

    def test_a_whole_export_ends_with_0_whatever_signal_comes_once_the_libraries_stopped(self):
        self.whole_export_ends_with_0([("libraries-stopped", sig) for sig in NAMES])

    def test_a_whole_export_ends_with_0_whatever_signal_comes_once_the_watcher_is_joined(self):
        self.whole_export_ends_with_0([("watcher-joined", sig) for sig in NAMES])

    def test_a_whole_export_ends_with_0_with_a_sigterm_at_each_other_step_of_the_way_out(self):
        self.whole_export_ends_with_0([(step, signal.SIGTERM) for step in ("window-system-ended", "run-end",
                                                                            "app-gone")])

    def test_a_whole_export_ends_with_0_whatever_signal_comes_at_the_exits_start(self):
        self.whole_export_ends_with_0([("exit", sig) for sig in NAMES])

    def whole_export_ends_with_0(self, cases):
        for step, sig in cases:
            case = f"{sig.name} at {step}"
            out = earlier_file(self.home.path(f"o {step} {sig.name}.mp4"))
            r = self.run_program(self.midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                                 env=dict(FAST, FFMPEG=self.stub, STUB_DIR=self.stub_dir,
                                          TARVO_SIGNAL_AT=f"{step}:{NAMES[sig]}"))
            self.assertEqual(r.finish(), 0, f"{case}; the log:\n{r.log()}")
            r.wait_for(rf"export: wrote {re.escape(out)} \(")
            r.wait_for(rf"TARVO_SIGNAL_AT={step}:{NAMES[sig]}: sending ")
            if STEPS[step]:
                r.wait_for(STEPS[step])
            with open(out, "rb") as f:
                self.assertEqual(f.read(), STUB_VIDEO, f"{case}; the log:\n{r.log()}")
            self.assertEqual(partials(out), [], f"{case}; the log:\n{r.log()}")
            self.assertEqual(reap_children(), [], f"{case}: left behind by the program; its log:\n{r.log()}")

    def test_a_first_signal_at_the_exits_start_after_a_close_leaves_the_shorter_video(self):
        # The user closes the window while the encoder works; a logout's
        # SIGTERM comes at the exit's very first step, before the exit has
        # looked at the export: it asks for what is under way, the video.
        encoder = self.home.path("holding-ffmpeg")
        with open(encoder, "w") as f:
            f.write(HOLDING_ENCODER)
        os.chmod(encoder, 0o755)
        out = earlier_file(self.home.path("o.mp4"))
        # A minute: the close comes long before the last frame.
        midi = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 1.0), (64, 59.0, 1.0)))
        r = self.run_program(midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=encoder, STUB_DIR=self.stub_dir, TARVO_SIGNAL_AT="exit:TERM"))
        deadline = time.monotonic() + WAIT
        while not os.path.exists(os.path.join(self.stub_dir, "reading")):
            self.assertLess(time.monotonic(), deadline, "the encoder never took a frame; the log:\n" + r.log())
            time.sleep(0.05)
        r.close_window(r.window())
        said = r.wait_for(r"signal: Terminated received .*$|^signal during the exit: ending at once$").group(0)
        self.assertRegex(said, r"received while the export's video is finished: the program ends once it is \(")
        r.wait_for(r"export: stopped at frame \d+/\d+, finishing the file")
        open(os.path.join(self.stub_dir, "go"), "w").close()
        self.assertEqual(r.finish(), 1, r.log())  # cut short
        r.wait_for(rf"export: wrote {re.escape(out)} \(\d+ frames[^,]*, .*, cut short$")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO, r.log())
        self.assertEqual(partials(out), [], r.log())
        self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
