#!/usr/bin/python3
"""End-to-end tests of a share that stops answering (bindfs, its daemon
stopped, as in test_shares.py) under the open file or the output: no thread
of the program looks at it, so the file dialogs (Ctrl+O, the Export card's
"Choose…" for the video and for the audio) open and the window draws on; and
a command-line export that waits for it, at its start or as its video is put
in place, says every 5 s what it waits for.

Needs root, /dev/fuse and bindfs; skipped otherwise."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (CARD, DRAWN, FAST, GONE, LINE, SINE, STUB_VIDEO, THEME, UNCACHED, WAIT, Case, Share,  # noqa: E402,F401
                     column_runs, earlier_file, partials, reap_children, runs, setUpModule, small_midi, stopped,
                     wait_unheld, waits_for_fuse)


def ended(pid):
    """Whether process `pid` has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except GONE:
        return True


def path_rows(img, w, top, bottom):
    """The centre of each "Choose…" button in the card between rows `top` and
    `bottom`, top first: a button just right of a path field (a run of the
    widgets' fill at least 150 pixels wide), on the first row of each."""
    found = []
    for y in range(top, bottom):
        wide = [(x, n) for x, n in runs(img, w, y, LINE) if n >= 40]
        for (x, n), (bx, bn) in zip(wide, wide[1:]):
            if n >= 150 and 0 < bx - (x + n) <= 20 and 50 <= bn <= 100:
                if not found or y - found[-1][1] > 20:
                    found.append((bx + bn // 2, y + 10))
                break
    return found


class StoppedShare(Case):
    def setUp(self):
        super().setUp()
        self.share = Share(*UNCACHED)
        self.addCleanup(self.share.remove)

    def tearDown(self):
        super().tearDown()
        # The runs are gone: what waits for the share ends once it answers.
        self.share.remove()
        reap_children()

    def wait_unheld(self, r, pattern):
        """r.wait_for(pattern), while no thread of the program waits for the stopped share."""
        return wait_unheld(self, r, pattern, waits_for_fuse, "the stopped share")

    def drawing_on(self, r, lines=2):
        """The window keeps drawing: `lines` statistics lines from now on, each
        a second of the program's clock apart (wait_unheld)."""
        r.skip_seen()
        for _ in range(lines):
            self.wait_unheld(r, DRAWN)

    def test_the_file_dialogs_open_while_the_share_of_the_file_stops_answering(self):
        folder = os.path.join(self.share.folder, "music")
        os.mkdir(folder)
        midi = small_midi(os.path.join(folder, "piece.mid"))
        # A dialog that records where it was asked to start and is closed at once.
        stubs = self.home.path("bin")
        os.mkdir(stubs)
        args = self.home.path("zenity-args")
        with open(os.path.join(stubs, "zenity"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> {args}\nexit 1\n")
        os.chmod(os.path.join(stubs, "zenity"), 0o755)
        os.makedirs(self.home.folder, exist_ok=True)
        with open(os.path.join(self.home.folder, "settings.toml"), "w") as f:
            f.write('preset = "default"\n')
        r = self.run_program(midi, env=dict(FAST, TARVO_PANEL="1", PATH=stubs + ":" + os.environ["PATH"]))
        wid = r.window()
        subprocess.run(["xdotool", "windowsize", str(wid), "1000", "700"], check=True)
        r.wait_for(r"surface: 1000x700")
        r.wait_for(DRAWN)
        # The Export card's two "Choose…" buttons: the video's, then the audio's.
        for _ in range(100):
            w, h, img = r.grab(wid)
            cards = column_runs(img, w, 40, 0, h, CARD, 20)
            chooses = path_rows(img, w, *cards[1]) if len(cards) >= 2 else []
            if len(chooses) >= 2:
                break
        self.assertGreaterEqual(len(chooses), 2, "no Export card with its two Choose… buttons on screen")
        self.share.stop()

        def click(at):
            subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(at[0]), str(at[1])], check=True)
            subprocess.run(["xdotool", "click", "1"], check=True)
            subprocess.run(["xdotool", "mousemove", "--window", str(wid), "995", "695"], check=True)

        cases = [
            ("Ctrl+O", lambda: r.keys(wid, "ctrl+o"), r"file: dialog opened$", r"file: dialog closed without a file$"),
            ("the video's Choose…", lambda: click(chooses[0]),
             r"export: save dialog opened at " + re.escape(os.path.join(folder, "piece.mp4")) + "$",
             r"export: save dialog closed without a file$"),
            ("the audio's Choose…", lambda: click(chooses[1]), r"export: audio dialog opened$",
             r"export: audio dialog closed without a file$"),
        ]
        for name, press, opened, closed in cases:
            with self.subTest(name):
                press()
                self.wait_unheld(r, opened)
                self.wait_unheld(r, closed)
                self.drawing_on(r)
        with open(args) as f:
            starts = [line for line in f.read().splitlines() if line.startswith("--filename=")]
        # Each in the folder of the open file, as named, on the stopped share.
        self.assertEqual(starts, ["--filename=" + folder + "/", "--filename=" + os.path.join(folder, "piece.mp4"),
                                  "--filename=" + folder + "/"], r.log())
        self.share.resume()
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

    def seconds_of_the_programs_clock(self, r, seconds):
        """Until the program's clock has moved on well past `seconds` from now,
        while no thread of the program waits for the share: statistics lines,
        each a second of it apart, one for each second and a pass's more."""
        self.drawing_on(r, seconds + 3)

    def test_a_command_line_export_says_what_it_waits_for_at_its_start_and_end(self):
        midi = small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),))
        theme = self.home.path("short.toml")
        with open(theme, "w") as f:
            f.write(THEME)
        stub, stub_dir = self.encoder_stub()
        out = os.path.join(self.share.folder, "o.mp4")
        # One after the other: a failure ends the test with the share stopped.
        for when in ("start", "end"):
            earlier_file(out)
            for name in ("written", "go"):
                if os.path.exists(os.path.join(stub_dir, name)):
                    os.remove(os.path.join(stub_dir, name))
            if when == "start":
                self.share.stop()
            r = self.run_program(midi, "--theme", theme, "--export", out, "--soundfont", SINE,
                                 env=dict(FAST, FFMPEG=stub, STUB_DIR=stub_dir, STUB_MODE="hold"))
            if when == "end":
                deadline = time.monotonic() + WAIT
                while not os.path.exists(os.path.join(stub_dir, "written")):
                    self.assertLess(time.monotonic(), deadline, "the encoder never wrote its file; the log:\n"
                                    + r.log())
                    time.sleep(0.05)
                with open(os.path.join(stub_dir, "pid")) as f:
                    encoder = int(f.read())
                self.share.stop()
                open(os.path.join(stub_dir, "go"), "w").close()
                # Once the encoder has ended, its video waits for the share.
                while not ended(encoder):
                    self.assertLess(time.monotonic(), deadline, "the encoder never ended")
                    time.sleep(0.05)
            self.seconds_of_the_programs_clock(r, 5)
            # What the test waited for, unless something continued the share's daemon meanwhile.
            self.assertTrue(stopped(self.share.daemon.pid),
                            "the share's daemon was continued from outside the test; the log:\n" + r.log())
            what = ("the start waits for the output's storage to answer" if when == "start"
                    else "putting the video in place waits for the output's storage to answer")
            # Its first line once 5 s of the wait had passed, by the program's
            # clock, in the pass that came then (late, on a busy machine).
            self.assertRegex(r.log(), rf"export: {what} \(\d+ s so far\)")
            if when == "start":
                r.terminate()
                self.assertEqual(r.finish(), 1, r.log())
                r.wait_for(r"export: stopped while the output's storage was asked for the video file")
                self.share.resume()
            else:
                self.share.resume()
                self.assertEqual(r.finish(), 0, r.log())
                r.wait_for(rf"export: wrote {re.escape(out)} \(")
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), STUB_VIDEO, r.log())
                self.assertEqual(partials(out), [], r.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
