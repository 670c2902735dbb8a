#!/usr/bin/python3
"""End-to-end tests of the session column's cards in the real program: text
typed into the File card's path entry is the entry's alone (Space does not
toggle playback, Esc does not close the panel), and screenshots of the column
for a person to look at (written beside the program, in session-shots/); the
Export card starts, cancels and ends an export through a stand-in encoder,
and its "Show in folder" never holds the program's exit."""
import ctypes
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BINARY, CARD, LINE, WAIT, Case, children, column_runs, runs, small_midi  # noqa: E402

SHOTS = os.path.join(os.path.dirname(BINARY), "session-shots")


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
        # Presets and Live input, the settings window scrolled by the wheel over it.
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "260", "400"], check=True)
        subprocess.run(["xdotool", "click", "--repeat", "4", "5"], check=True)
        r.wait_for(r"frames: ")
        self.shot(wid, "session-column-lower")
        self.type(wid, "key", "Escape")
        r.wait_for(r"settings panel: off")
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        self.assertEqual(len(re.findall(r"playback: pause at ", r.log())), 1, r.log())


class ExportCard(Case):
    """The Export card drives a real export through a stand-in encoder."""

    def shot(self, wid, name):
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-window", str(wid), os.path.join(SHOTS, f"export-card-{name}.png")], check=True)

    def buttons(self, r, wid):
        """Top and bottom of each widget in the Export card (the second card), along
        a column inside their left padding; the card's own left margin holds nothing."""
        w, h, img = r.grab(wid)
        cards = column_runs(img, w, 40, 0, h, CARD, 20)
        self.assertGreaterEqual(len(cards), 2, "no Export card on screen")
        top, bottom = cards[1]
        return column_runs(img, w, 58, top, bottom, LINE, 8)

    def click(self, wid, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y)], check=True)
        subprocess.run(["xdotool", "click", "1"], check=True)
        # Off the settings window again, so no widget is drawn hovered.
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "995", "695"], check=True)

    def start(self, midi, env, args=()):
        """The program with the settings window open on a window of 1000 x 700."""
        # Saved settings: the window shows no bar; TARVO_PANEL opens the settings.
        os.makedirs(self.home.folder, exist_ok=True)
        with open(os.path.join(self.home.folder, "settings.toml"), "w", encoding="utf-8") as f:
            f.write('preset = "default"\n')
        e = {"TARVO_PANEL": "1", "TARVO_BLOOM": "off", "TARVO_PARTICLES": "off"}
        e.update(env)
        r = self.run_program(midi, *args, env=e)
        wid = r.window()
        subprocess.run(["xdotool", "windowsize", str(wid), "1000", "700"], check=True)
        r.wait_for(r"surface: 1000x700")
        r.wait_for(r"frames: ")
        return r, wid

    def until(self, r, wid, want, what):
        """The card's widgets once `want` holds for them."""
        for _ in range(200):
            found = self.buttons(r, wid)
            if want(found):
                return found
        self.shot(wid, "unexpected")
        self.fail(f"{what}: {found}")

    def test_an_export_started_and_cancelled_from_the_card(self):
        midi = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 30.0), (64, 10.0, 30.0)))
        video = self.home.path("long.mp4")  # the form's path once the file opens
        stub, stub_dir = self.encoder_stub()
        r, wid = self.start(midi, {"FFMPEG": stub, "STUB_DIR": stub_dir, "STUB_MODE": "slow"})

        # At rest: the Export button is the card's first widget at its left edge.
        found = self.buttons(r, wid)
        self.assertEqual(len(found), 1, found)
        export = found[0]
        self.shot(wid, "ready")
        self.click(wid, 60, sum(export) // 2)
        r.wait_for(r"export: 1920x1080 at 60 fps, \d+ frames")

        # Running: the bar took the button's place and Cancel sits below it.
        found = self.until(r, wid, lambda f: f and f[-1][0] > export[1] + 4, "no Cancel below the bar")
        self.shot(wid, "running")
        r.wait_for(r"export: frame \d+/\d+")
        self.shot(wid, "encoding")
        self.assertFalse(os.path.exists(os.path.join(stub_dir, "hashes.json")), "the export ended before the cancel")
        self.click(wid, 60, sum(found[-1]) // 2)
        # The partial video, written beside the form's path under a temporary name, goes.
        m = r.wait_for(r"export: cancelled at frame (\d+)/(\d+), ffmpeg stopped, .*long\.mp4\.\d+-[0-9a-f]{8}\.tmp/partial\.mp4 removed")
        self.assertLess(int(m.group(1)), int(m.group(2)))
        self.assertFalse(os.path.exists(video))
        # Stopped and reaped: the program has no child left (the stand-in's pid
        # file may not exist yet, and a pid may have passed to another process).
        self.assertEqual(children(r.proc.pid), [], "the encoder was left behind")

        # Export is offered again, above the outcome's line.
        self.until(r, wid, lambda f: f == [export], "no Export button after the cancel")
        self.shot(wid, "cancelled")
        r.close_window(wid)
        self.assertEqual(r.finish(), 0, r.log())


    def test_outcomes_and_a_waiting_dialog_on_the_card(self):
        midi = small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),))
        stub, _ = self.encoder_stub()
        theme = self.home.path("quick.toml")  # a short fall time: few frames to write
        with open(theme, "w") as f:
            f.write("[framing]\nfall_seconds = 0.5\n")
        # A written video: Export, then the outcome's "Show in folder" below it.
        r, wid = self.start(midi, {"FFMPEG": stub, "STUB_DIR": self.home.path("stub")}, ("--theme", theme))
        (export,) = self.buttons(r, wid)
        self.click(wid, 60, sum(export) // 2)
        r.wait_for(r"export: wrote .*short\.mp4", timeout=180)
        self.until(r, wid, lambda f: len(f) == 2 and f[0] == export, "no Show in folder below Export")
        self.shot(wid, "wrote")
        r.close_window(wid)
        self.assertEqual(r.finish(), 0, r.log())

        # An export that cannot start: its error under an Export offered again.
        r, wid = self.start(midi, {"FFMPEG": "/nonexistent/ffmpeg"})
        self.click(wid, 60, sum(export) // 2)
        r.wait_for(r"export: cannot start: FFMPEG=/nonexistent/ffmpeg is not a file")
        r.wait_for(r"frames: ")
        # Read again until drawn: a busy machine may show a frame from before the click.
        self.until(r, wid, lambda f: f == [export], "no Export button above the error")
        self.shot(wid, "failed")
        r.close_window(wid)
        self.assertEqual(r.finish(), 0, r.log())

        # The audio dialog waiting, with an audio path given: "Choosing..." and
        # the Offset row, which moves Export down by one row.
        stubs = self.home.path("bin")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "zenity"), "w") as f:
            f.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(os.path.join(stubs, "zenity"), 0o755)
        r, wid = self.start(midi, {"TARVO_EXPORT_PANEL": "audio", "TARVO_EXPORT_AUDIO": self.home.path("take.wav"),
                                   "PATH": stubs + ":" + os.environ["PATH"]})
        self.assertIn("export: audio dialog opened", r.log())  # on the first frame, before the window was resized
        found = self.until(r, wid, lambda f: len(f) == 1 and f[0][0] > export[1], "Export did not move down")
        self.assertAlmostEqual(found[0][0] - export[0], 32, delta=4)  # one 24-point row and its 8-point gap
        self.shot(wid, "choosing-audio")
        r.close_window(wid)
        self.assertEqual(r.finish(), 0, r.log())

    def test_show_in_folder_never_holds_the_exit(self):
        """"Show in folder" with a route that never returns: the close and one
        SIGTERM each end the run at once with status 0. A D-Bus call still
        running goes with the program; xdg-open, which outside a desktop session
        is the file manager's own window, is let go and outlives it."""
        # What the program leaves running comes to this process instead of init.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(36, 1, 0, 0, 0), 0, "prctl(PR_SET_CHILD_SUBREAPER)")
        midi = small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),))
        stub, stub_dir = self.encoder_stub()
        theme = self.home.path("quick.toml")
        with open(theme, "w") as f:
            f.write("[framing]\nfall_seconds = 0.5\n")
        for end, hangs in (("close", "xdg-open"), ("SIGTERM", "xdg-open"), ("SIGTERM", "gdbus")):
            with self.subTest(end=end, hangs=hangs):
                routes = self.home.path(f"bin-{end}-{hangs}")
                os.makedirs(routes)
                pid_file = os.path.join(routes, "pid")
                for route in ("gdbus", "dbus-send", "xdg-open"):
                    with open(os.path.join(routes, route), "w") as f:
                        f.write(f"#!/bin/sh\necho $$ > {pid_file}.tmp && mv {pid_file}.tmp {pid_file}\nexec sleep 600\n"
                                if route == hangs else "#!/bin/sh\nexit 1\n")
                    os.chmod(os.path.join(routes, route), 0o755)
                r, wid = self.start(midi, {"FFMPEG": stub, "STUB_DIR": stub_dir,
                                           "PATH": routes + ":" + os.environ["PATH"]}, ("--theme", theme))
                (export,) = self.buttons(r, wid)
                self.click(wid, 60, sum(export) // 2)
                r.wait_for(r"export: wrote .*short\.mp4", timeout=180)
                found = self.until(r, wid, lambda f: len(f) == 2 and f[0] == export, "no Show in folder below Export")
                self.click(wid, 60, sum(found[1]) // 2)
                pid = self.started(pid_file)
                self.addCleanup(self.kill_group, pid)

                if end == "close":
                    r.close_window(wid)
                else:
                    r.terminate()
                self.assertEqual(r.finish(), 0, r.log())
                left = children()
                if hangs == "xdg-open":
                    # Running on in its own group, no longer the program's.
                    self.assertEqual(left, [pid], r.log())
                    with open(f"/proc/{pid}/stat") as f:
                        self.assertNotEqual(f.read().rsplit(")", 1)[1].split()[0], "Z", "the file manager ended")
                    self.assertEqual(os.getpgid(pid), pid)
                    self.kill_group(pid)
                else:
                    self.assertEqual(left, [], "left behind by the program")

    def started(self, pid_file):
        """The id a stand-in route wrote once it started."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if os.path.exists(pid_file):
                with open(pid_file) as f:
                    return int(f.read())
            time.sleep(0.05)
        self.fail("the route never started")

    @staticmethod
    def kill_group(pid):
        """Ends a stand-in left running and reaps it, once it is this process's
        child (not yet reaped, so the id is still its own)."""
        if pid in children():
            os.killpg(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


if __name__ == "__main__":
    unittest.main()
