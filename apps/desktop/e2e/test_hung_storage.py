#!/usr/bin/python3
"""End-to-end tests of an export whose output's storage stops answering (a
hard-mounted share whose server has gone): the output folder is on an ext4
file system of the test's own, frozen (fsfreeze) while the real encoder
writes into it, which holds the encoder in uninterruptible sleep (state D),
or before the export starts, or the moment its encoder ends. The limits and
the end at once still hold: the program ends within seconds of its cause,
leaving the stuck encoder (and the helper processes that make its calls on
the storage) to end when the storage answers; the window draws meanwhile; a
video judged whole is put in place once the storage answers.

Needs root and a loop device; skipped otherwise. This process never writes into
the frozen mount (a write there would hold it in D too), and every test thaws
and unmounts it however it ends; a watchdog process of its own does both should
this process be killed first."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from Xlib import X, display

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (DRAWN, EARLIER, ENDS_WITHIN, FAST, GRACE, SINE, STUB_VIDEO, WAIT, OnFrozenStorage,  # noqa: E402,F401
                     begun_file, blocked_in_kernel, children, earlier_file, helpers_done, partials, setUpModule,
                     small_midi, wait_unheld, wait_until_the_watcher_waits, writing_encoder)

# The frame limit (export::ffmpeg::kFrameLimit).
FRAME_LIMIT = 30.0


def windows_of(pid):
    """The top-level windows whose _NET_WM_PID is `pid`: a window stays on the
    screen for as long as any process holds its program's X connection."""
    d = display.Display()
    try:
        atom = d.intern_atom("_NET_WM_PID")
        found = []
        for w in d.screen().root.query_tree().children:
            prop = w.get_full_property(atom, X.AnyPropertyType)
            if prop and prop.value[0] == pid:
                found.append(w.id)
        return found
    finally:
        d.close()


class HungStorage(OnFrozenStorage):
    def encoder_held_by_storage(self):
        """A command-line export with the real encoder (writing_encoder) into
        the file system, over an earlier file, frozen once the encoder has
        written its first frames and until the encoder is held by it, at its
        next frame: the run, the output and the encoder's id."""
        out = earlier_file(os.path.join(self.storage.folder, "o.mp4"))
        r = self.run_program(self.midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=writing_encoder(self.home)))
        begun_file(self, out, r)
        encoders = children(r.proc.pid)  # the encoder is the only child of a command-line export
        self.assertEqual(len(encoders), 1, r.log())
        self.storage.freeze()
        deadline = time.monotonic() + WAIT
        while not blocked_in_kernel(encoders[0]):
            self.assertLess(time.monotonic(), deadline, "the frozen storage never held the encoder; the log:\n" + r.log())
            time.sleep(0.05)
        return r, out, encoders[0]

    def ended(self, r, seconds, what):
        """The run's exit status, which must come within `seconds`."""
        try:
            return r.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.fail(f"{what}: the program still runs {seconds:.0f} s later, waiting for the frozen storage; "
                      "the log:\n" + r.log())

    def assert_storage_answers_later(self, r, out):
        """Once thawed and the helpers that waited for it are done: the earlier
        file is as it was, and nothing of the run's is beside it (the partial
        video's deletion, or the undoing of what a start made, waited for the
        storage)."""
        self.storage.thaw()
        helpers_done(self, r)
        self.assertEqual(partials(out), [], "left beside the output; the log:\n" + r.log())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), EARLIER, "the earlier file changed; the log:\n" + r.log())

    def wait_unheld(self, r, pattern, timeout=WAIT):
        """r.wait_for(pattern), while no thread of the program waits for the
        frozen storage."""
        return wait_unheld(self, r, pattern, blocked_in_kernel, "the frozen storage", timeout)

    def drawing_on(self, r):
        """The window keeps drawing: two statistics lines from now on say so
        (wait_unheld)."""
        r.skip_seen()
        self.wait_unheld(r, DRAWN)
        self.wait_unheld(r, DRAWN)

    def ends_with_its_streams(self, r, seconds, what):
        """The run's exit status, within `seconds`; its standard error then
        reaches its end at once: no process it leaves behind holds it."""
        status = self.ended(r, seconds, what)
        ended = time.monotonic()
        r._reader.join(timeout=ENDS_WITHIN)
        self.assertFalse(r._reader.is_alive(), f"{what}: the program's standard error is still open "
                         f"{time.monotonic() - ended:.0f} s after its end")
        return status

    def stub_export(self, midi, out, **env):
        stub, stub_dir = self.encoder_stub()
        self.stub_dir = stub_dir
        return self.run_program(midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                                env=dict(FAST, FFMPEG=stub, STUB_DIR=stub_dir, **env))

    def test_a_start_onto_frozen_storage_keeps_the_window_drawing_and_a_signal_ends_it(self):
        out = earlier_file(os.path.join(self.storage.folder, "o.mp4"))
        self.storage.freeze()
        r = self.stub_export(small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),)), out)
        # The start's helper waits for the storage; the program goes on.
        self.drawing_on(r)
        self.assertNotRegex(r.log(), r"export: \d+x\d+ at 60 fps", "the export began on a frozen storage")
        r.terminate()
        self.assertEqual(self.ends_with_its_streams(r, ENDS_WITHIN, "a SIGTERM while the start waits"), 1)
        r.wait_for(r"export: stopped while the output's storage was asked for the video file, nothing written$")
        # What the start's helper makes once the storage answers, it undoes.
        self.assert_storage_answers_later(r, out)

    def test_a_start_onto_frozen_storage_is_cancelled_from_the_card_at_once(self):
        # The form's video is named after the file: beside it, on the storage.
        midi = small_midi(os.path.join(self.storage.folder, "piece.mid"), notes=((60, 0.0, 0.5),))
        out = earlier_file(os.path.join(self.storage.folder, "piece.mp4"))
        self.storage.freeze()
        r = self.stub_export(midi, out, TARVO_EXPORT_PANEL="cancel")
        self.wait_unheld(r, r"TARVO_EXPORT_PANEL=cancel: Cancel pressed$")
        r.wait_for(r"export: cancelled at frame 0/\d+ while the output's storage was asked for the video file$",
                   timeout=ENDS_WITHIN)
        # A command-line export cancelled from its window made no video: the
        # run ends as a failed one does, waiting for nothing on the storage.
        self.assertEqual(self.ends_with_its_streams(r, ENDS_WITHIN, "a cancel from the card"), 1)
        self.assert_storage_answers_later(r, out)

    def test_a_second_signal_ends_a_run_whose_video_waits_for_frozen_storage_and_the_video_goes_in_place(self):
        out = earlier_file(os.path.join(self.storage.folder, "o.mp4"))
        r = self.stub_export(small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),)), out, STUB_MODE="hold")
        # The encoder has written its whole file and not yet ended: then the storage stops answering.
        deadline = time.monotonic() + WAIT
        while not os.path.exists(os.path.join(self.stub_dir, "written")):
            self.assertLess(time.monotonic(), deadline, "the encoder never wrote its file; the log:\n" + r.log())
            time.sleep(0.05)
        self.storage.freeze()
        with open(os.path.join(self.stub_dir, "go"), "w"):
            pass
        # The helper that judges the video and puts it in place waits; the program goes on.
        self.drawing_on(r)
        self.assertNotIn("export: wrote", r.log())
        r.terminate()  # closes the window: the exit waits for the storage, saying so
        r.wait_for(r"export: the exit waits for the output's storage to answer \(\d+ s so far\)", timeout=ENDS_WITHIN)
        wait_until_the_watcher_waits(self, r)
        time.sleep(GRACE)
        r.terminate()  # after the first request's grace: ends at once
        started = time.monotonic()
        self.assertEqual(self.ends_with_its_streams(r, ENDS_WITHIN, "a second SIGTERM"), 128 + signal.SIGTERM)
        print(f"ended {time.monotonic() - started:.2f} s after the second signal", file=sys.stderr)
        r.wait_for(rf"export: a helper process judges the video and puts it in place at {re.escape(out)} once the "
                   r"output's storage answers; it finishes on its own$")
        # The video judged whole is put in place once the storage answers.
        self.storage.thaw()
        helpers_done(self, r)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO, "no video in place; the log:\n" + r.log())
        self.assertEqual(partials(out), [], "left beside the output; the log:\n" + r.log())

    def test_a_second_signal_after_a_close_ends_at_once(self):
        r, out, _ = self.encoder_held_by_storage()
        r.terminate()  # closes the window: the exit waits for the encoder to finish its file
        r.wait_for(r"export: stopped at frame \d+/\d+, finishing the file")
        # Saying what for, every few seconds.
        r.wait_for(r"export: the exit waits for the encoder to (take its last frame|finish the file) \(\d+ s so "
                   r"far\)", timeout=ENDS_WITHIN)
        # Apart, so that the two are not taken for one.
        wait_until_the_watcher_waits(self, r)
        time.sleep(GRACE)
        r.terminate()
        started = time.monotonic()
        self.assertEqual(self.ended(r, ENDS_WITHIN, "a second SIGTERM during the exit"), 128 + signal.SIGTERM)
        print(f"ended {time.monotonic() - started:.2f} s after the second signal", file=sys.stderr)
        r.finish()
        self.assertRegex(r.log(), r"ending at once")
        self.assertEqual(windows_of(r.proc.pid), [], "the window stays on the screen after the program ended")
        self.assert_storage_answers_later(r, out)

    def test_an_encoder_held_by_its_storage_fails_the_export_after_the_frame_limit(self):
        r, out, encoder = self.encoder_held_by_storage()
        held = time.monotonic()
        # The limit runs from the last frame the encoder took, before it was held.
        r.wait_for(r"export: the encoder is stuck in the kernel; it ends when its storage answers$",
                   timeout=FRAME_LIMIT + ENDS_WITHIN)
        r.wait_for(r"export: failed: writing frame \d+: .*\(the limit for a frame is 30 s\)", timeout=ENDS_WITHIN)
        failed = time.monotonic()
        self.assertEqual(self.ended(r, ENDS_WITHIN, "after the failed export"), 1)
        print(f"failed {failed - held:.2f} s after the encoder was held, ended {time.monotonic() - failed:.2f} s "
              "later", file=sys.stderr)
        r.finish()
        self.assertTrue(blocked_in_kernel(encoder), "the encoder was not held by the storage to the end")
        self.assertEqual(windows_of(r.proc.pid), [], "the window stays on the screen after the program ended")
        self.assert_storage_answers_later(r, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
