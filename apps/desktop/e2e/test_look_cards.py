#!/usr/bin/python3
"""End-to-end test of the look cards in the real program: a look edit made in
the settings window is saved about a second later and is there after a
restart."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import WAIT, Case  # noqa: E402

ACCENT = bytes((255, 166, 97))  # the check mark's colour (97, 166, 255) as BGR
BOX = bytes((58, 46, 42))  # an empty check box's fill (42, 46, 58)
WIDTH, HEIGHT = 1280, 720
# The settings window spans 24..1008 at this width in two columns; the look
# column is the right one.
LOOK_LEFT, LOOK_RIGHT = 520, 1008


def first_check_mark(img, w, h):
    """(x, y) of the first check-mark pixel in the look column, top row first."""
    for y in range(40, h - 40):
        row = img[(y * w + LOOK_LEFT) * 4:(y * w + LOOK_RIGHT) * 4]
        at = row.find(ACCENT)
        while at >= 0 and at % 4:
            at = row.find(ACCENT, at + 1)
        if at >= 0:
            return LOOK_LEFT + at // 4, y
    return None


def box_has(img, w, x, y, colour, half=10):
    """Whether a pixel of `colour` lies within `half` of (x, y)."""
    for yy in range(y - half, y + half + 1):
        row = img[(yy * w + x - half) * 4:(yy * w + x + half + 1) * 4]
        at = row.find(colour)
        while at >= 0 and at % 4:
            at = row.find(colour, at + 1)
        if at >= 0:
            return True
    return False


class LookCards(Case):
    def start(self):
        r = self.run_program(env={"TARVO_PANEL": "1"})
        wid = r.window()
        r.wait_for(r"frames: ")
        subprocess.run(["xdotool", "windowsize", str(wid), str(WIDTH), str(HEIGHT)], check=True)
        r.wait_for(f"surface: {WIDTH}x{HEIGHT}")
        r.wait_for(r"frames: ")
        return r, wid

    def grab_full(self, r, wid):
        """A grab of the window at its full size with the look column drawn."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            w, h, img = r.grab(wid)
            if w == WIDTH and h == HEIGHT and first_check_mark(img, w, h):
                return w, h, img
            time.sleep(0.1)
        self.fail("the look column never showed a check mark:\n" + r.log())

    def test_a_look_edit_is_saved_a_second_later_and_kept(self):
        os.makedirs(self.home.folder, exist_ok=True)
        settings = os.path.join(self.home.folder, "settings.toml")
        with open(settings, "w", encoding="utf-8") as f:
            f.write('preset = "default"\n')

        r, wid = self.start()
        w, h, img = self.grab_full(r, wid)
        # The first check mark of the column is the Notes card's "Notes" (on in
        # the default look): switching it off hides the falling notes.
        x, y = first_check_mark(img, w, h)
        r.wait_for(r"frames: ")  # whatever the start scheduled has been saved by now
        r.skip_seen()
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y)], check=True)
        clicked = time.monotonic()
        subprocess.run(["xdotool", "click", "1"], check=True)
        r.wait_for(r"settings: saved to ")
        waited = time.monotonic() - clicked
        self.assertGreaterEqual(waited, 0.95, r.log())  # one second after the change, never sooner
        with open(settings, encoding="utf-8") as f:
            text = f.read()
        self.assertRegex(text, r"\[theme\.notes\][^\[]*\bshow = false", text)
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

        # After a restart the box is drawn empty and the file still has the edit.
        r, wid = self.start()
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "4", str(HEIGHT // 2)], check=True)
        deadline = time.monotonic() + WAIT
        while True:
            w, h, img = r.grab(wid)
            if w == WIDTH and h == HEIGHT and box_has(img, w, x, y, BOX) and not box_has(img, w, x, y, ACCENT):
                break
            self.assertLess(time.monotonic(), deadline, "the Notes box is still checked:\n" + r.log())
            time.sleep(0.1)
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        with open(settings, encoding="utf-8") as f:
            self.assertRegex(f.read(), r"\[theme\.notes\][^\[]*\bshow = false")


if __name__ == "__main__":
    unittest.main()
