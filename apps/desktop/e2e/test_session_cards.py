#!/usr/bin/python3
"""End-to-end tests of the session column's cards in the real program: text
typed into the File card's path entry is the entry's alone (Space does not
toggle playback, Esc does not close the panel), and screenshots of the column
for a person to look at (written beside the program, in session-shots/)."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BINARY, Case, small_midi  # noqa: E402

LINE = (42, 46, 58)  # the fill of widgets at rest, the path entry's among them
SHOTS = os.path.join(os.path.dirname(BINARY), "session-shots")


def pixel(img, w, x, y):
    i = (y * w + x) * 4
    return img[i + 2], img[i + 1], img[i]  # BGRX


def runs(img, w, y, colour):
    """(left, length) of every horizontal run of `colour` along row y."""
    out, start = [], None
    for x in range(w + 1):
        inside = x < w and pixel(img, w, x, y) == colour
        if inside and start is None:
            start = x
        elif not inside and start is not None:
            out.append((start, x - start))
            start = None
    return out


def path_entry(img, w, h):
    """The centre of the File card's path entry: the first field 200 points wide
    at the cards' left edge (the seek track, as wide, starts further right)."""
    for y in range(h):
        for left, length in runs(img, w, y, LINE):
            if left < 120 and 185 <= length <= 200:
                return left + length // 2, y + 10
    return None


class SessionCards(Case):
    def start(self, midi, width=1200, height=720):
        os.makedirs(self.home.folder, exist_ok=True)
        with open(os.path.join(self.home.folder, "settings.toml"), "w", encoding="utf-8") as f:
            f.write('preset = "night-drive"\nrecent = ["/music/Etude in C.mid", "/music/Nocturne.mid"]\n')
        presets = os.path.join(self.home.folder, "presets")
        os.makedirs(presets)
        with open(os.path.join(presets, "night-drive.toml"), "w", encoding="utf-8") as f:
            f.write('name = "Night Drive"\n')
        r = self.run_program(midi, env={"TARVO_PANEL": "1"})
        wid = r.window()
        r.wait_for(r"frames: ")
        subprocess.run(["xdotool", "windowsize", str(wid), str(width), str(height)], check=True)
        r.wait_for(f"surface: {width}x{height}")
        # The pointer away from every control, so nothing shows hovered.
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(width - 5), str(height - 5)], check=True)
        r.wait_for(r"frames: ")
        return r, wid

    def find_entry(self, r, wid):
        for _ in range(100):
            w, h, img = r.grab(wid)
            at = path_entry(img, w, h)
            if at:
                return at
        self.fail("no path entry in the File card")

    def click(self, wid, at):
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(at[0]), str(at[1])], check=True)
        subprocess.run(["xdotool", "click", "1"], check=True)

    def type(self, wid, *args):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True)
        subprocess.run(["xdotool", *args], check=True)

    def shot(self, wid, name):
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-window", str(wid), os.path.join(SHOTS, name + ".png")], check=True)

    def test_keys_typed_into_the_path_entry_stay_there(self):
        midi = small_midi(self.home.path("song.mid"), notes=((60, 0.0, 60.0),))
        r, wid = self.start(midi)
        self.shot(wid, "session-column")
        entry = self.find_entry(r, wid)

        # "a b": the space goes into the entry, playback keeps running.
        self.click(wid, entry)
        r.wait_for(r"frames: ")
        self.type(wid, "type", "--delay", "50", "a b")
        r.wait_for(r"frames: ")
        self.shot(wid, "session-column-typed-path")
        self.assertNotIn("playback: pause", r.log())
        # Enter submits the text as typed, so the entry really had it.
        self.type(wid, "key", "Return")
        r.wait_for(r"midi: a b: ")

        # Esc inside the entry is the entry's: the panel stays open.
        self.click(wid, entry)
        r.wait_for(r"frames: ")
        self.type(wid, "type", "x")
        self.type(wid, "key", "Escape")
        r.wait_for(r"frames: ")
        r.wait_for(r"frames: ")
        self.assertNotIn("settings panel: off", r.log())
        self.assertNotIn("playback: pause", r.log())

        # Out of the entry, the same keys act on the program again.
        self.type(wid, "key", "space")
        r.wait_for(r"playback: pause at ")
        # The lower cards, the settings window scrolled by the wheel over it.
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "260", "400"], check=True)
        subprocess.run(["xdotool", "click", "--repeat", "12", "5"], check=True)
        r.wait_for(r"frames: ")
        self.shot(wid, "session-column-lower")
        self.type(wid, "key", "Escape")
        r.wait_for(r"settings panel: off")
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        self.assertEqual(len(re.findall(r"playback: pause at ", r.log())), 1, r.log())


if __name__ == "__main__":
    unittest.main()
