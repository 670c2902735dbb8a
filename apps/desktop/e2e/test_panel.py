#!/usr/bin/python3
"""End-to-end tests of the control panel in the real program: the bar and the
transport drive playback, and events over the panel stay the panel's."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Case, small_midi  # noqa: E402

FILL = (28, 31, 39)  # the bar's and the transport's fill


def pixel(img, w, x, y):
    i = (y * w + x) * 4
    return img[i + 2], img[i + 1], img[i]  # BGRX


def strip(img, w, y):
    """Left and right x of the panel fill along row y (the strip's inner part)."""
    xs = [x for x in range(w) if pixel(img, w, x, y) == FILL]
    return (xs[0], xs[-1]) if xs else None


class Panel(Case):
    def start(self, midi=None, env=None):
        # A saved settings file keeps the settings window closed at start.
        os.makedirs(self.home.folder, exist_ok=True)
        with open(os.path.join(self.home.folder, "settings.toml"), "w", encoding="utf-8") as f:
            f.write('preset = "default"\n')
        e = {"TARVO_BAR": "1"}
        e.update(env or {})
        r = self.run_program(*([midi] if midi else []), env=e)
        wid = r.window()
        r.wait_for(r"frames: ")
        return r, wid

    def click(self, wid, x, y, button=1):
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y)], check=True)
        subprocess.run(["xdotool", "click", str(button)], check=True)

    def test_bar_and_transport_drive_playback(self):
        midi = small_midi(self.home.path("picked.mid"), notes=((60, 0.0, 8.0),))
        stubs = self.home.path("bin")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "zenity"), "w") as f:
            f.write(f"#!/bin/sh\necho {midi}\n")
        os.chmod(os.path.join(stubs, "zenity"), 0o755)
        r, wid = self.start(env={"PATH": stubs + ":" + os.environ["PATH"]})

        # "Open a MIDI file…" is the bar's first button.
        w, h, img = r.grab(wid)
        bar = strip(img, w, 20)
        self.assertIsNotNone(bar)
        self.click(wid, bar[0] + 30, 30)
        r.wait_for(r"file: dialog opened")
        r.wait_for(f"file: picked {re.escape(midi)}")
        r.wait_for(r"frames: ")

        # The transport: play/pause first, the seek bar (600 points at this width) last.
        for _ in range(100):
            w, h, img = r.grab(wid)
            transport = strip(img, w, h - 30)
            if transport and transport[1] - transport[0] > 600:
                break
        else:
            self.fail("no transport strip")
        self.click(wid, transport[0] + 25, h - 30)
        r.wait_for(r"playback: pause at ")
        right = transport[1] - 10  # the seek bar's right end, inside the strip's margin
        self.click(wid, right - 300, h - 30)
        m = r.wait_for(r"playback: seek to ([0-9.]+) s")
        self.assertAlmostEqual(float(m.group(1)), 4.0, delta=0.1)
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

    def test_wheel_over_the_settings_window_does_not_seek(self):
        midi = small_midi(self.home.path("song.mid"), notes=((60, 0.0, 20.0),))
        r, wid = self.start(midi, env={"TARVO_PANEL": "1"})
        # Over the settings window (24..936 wide here), then over the margin left of it.
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "480", "300"], check=True)
        r.wait_for(r"frames: ")
        subprocess.run(["xdotool", "click", "4"], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "8", "300"], check=True)
        r.wait_for(r"frames: ")
        subprocess.run(["xdotool", "click", "4"], check=True)
        r.wait_for(r"playback: seek to")
        r.wait_for(r"frames: ")
        self.assertEqual(len(re.findall(r"playback: seek to", r.log())), 1, r.log())
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

    def test_two_columns_from_1100_points(self):
        r, wid = self.start(env={"TARVO_PANEL": "1"})
        # Across the first row of cards, halfway along the cards' span: the gap
        # between two columns, or the inside of one card spanning the window.
        for width, two in ((1100, True), (1099, False), (1100, True)):
            subprocess.run(["xdotool", "windowsize", str(wid), str(width), "600"], check=True)
            r.wait_for(f"surface: {width}x600")
            for _ in range(100):
                w, h, img = r.grab(wid)
                if w != width:
                    continue
                row = strip(img, w, 60)
                if row and row[1] > 900:  # the window's cards are drawn at this size
                    middle = (row[0] + row[1]) // 2
                    if (pixel(img, w, middle, 60) != FILL) == two:
                        break
            else:
                self.fail(f"{width} points: expected {'two columns' if two else 'one column'}")
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())


if __name__ == "__main__":
    unittest.main()
