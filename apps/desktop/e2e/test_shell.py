#!/usr/bin/python3
"""End-to-end tests of the program: each on a virtual X server of its own (xvfb.sh)."""
import os
import re
import stat
import subprocess
import sys
import time
import unittest

from Xlib import X, Xatom, display

sys.path.insert(0, os.path.dirname(__file__))
from harness import SOURCE, USAGE, WAIT, Case, small_midi  # noqa: E402

IDLE_WM = os.path.join(os.path.dirname(__file__), "idle_wm.py")


class CommandLine(Case):
    def test_errors_exit_2_with_usage_and_need_no_display(self):
        theme = self.home.path("bad.toml")
        with open(theme, "w") as f:
            f.write("framing = 3\n")
        cases = [
            (["--help"], "unknown option --help"),
            (["a.mid", "b.mid"], "unexpected argument b.mid"),
            (["--size"], "--size needs 1080p or 4k"),
            (["--size", "720p"], "--size 720p: expected 1080p or 4k"),
            (["--audio-offset", "nan"], "--audio-offset nan: not a number of seconds"),
            (["--theme=amber"], "unknown option --theme=amber"),
            (["--theme", "no-such-preset"], "--theme no-such-preset: No such file or directory"),
            (["--theme", theme], f"--theme {theme}: "),
        ]
        for args, message in cases:
            r = self.run_program(*args, display_env=False)
            self.assertEqual(r.finish(), 2, r.log())
            r.wait_for(re.escape(message))
            # A reader's message spans lines: the usage follows it on a line of its own.
            self.assertIn(("\n" if args[-1] == theme else ". ") + USAGE, r.log())
            self.assertNotIn("create event loop", r.log())
            self.assertFalse(os.path.exists(os.path.join(self.home.folder, "events.jsonl")))

    def test_refused_theme_inputs(self):
        for path, message in self.refused_inputs(cap="64 KiB"):
            r = self.run_program("--theme", path, display_env=False)
            self.assertEqual(r.finish(), 2, r.log())
            r.wait_for(f"--theme {re.escape(path)}: {message}\\. Usage: desktop")

    def test_a_refused_theme_files_error_reads_whole_before_the_usage(self):
        # A theme file's error spans lines (the place, the line, a marker, the
        # message): it ends on its message, and the usage starts the next line,
        # never as a line of its own beginning ". Usage".
        path = self.home.path("bad.toml")
        for text, place, message in [("a = = 1\n", "line 1, column 5", "could not determine value type"),
                                     ("\nframing = 3\n", "line 2, column 11", "expected struct Framing")]:
            with open(path, "w") as f:
                f.write(text)
            r = self.run_program("--theme", path, display_env=False)
            self.assertEqual(r.finish(), 2, r.log())
            r.wait_for(f"--theme {re.escape(path)}: TOML parse error at {place}$")
            end = r.wait_for(message)
            self.assertEqual(r.lines[r.lines.index(end.string) + 1], USAGE, r.log())
            self.assertFalse([line for line in r.lines if line.startswith(".")], r.log())

    def test_no_display_is_an_abnormal_end(self):
        r = self.run_program(display_env=False)
        self.assertNotEqual(r.finish(), 0)
        r.wait_for("create event loop")


class Window(Case):
    def test_opens_a_file_and_keeps_settings_and_events(self):
        midi = small_midi(self.home.path("small.mid"))
        r = self.run_program(midi)
        r.wait_for(r"telemetry: local event log at .*/nivra/events\.jsonl "
                   r"\(uploaded only with the Privacy toggle on\)$")
        r.wait_for(r"midi: .*small\.mid — SingleTrack, 1 tracks, 6 events, 3 notes, 0 pedal spans, 4\.00 s")
        wid = r.window()
        self.assertEqual(r.title(wid), "Nivra — small.mid")
        # The recent list is saved about a second after the open.
        deadline = time.monotonic() + WAIT
        while f'recent = ["{midi}"]' not in self.home.settings() and time.monotonic() < deadline:
            time.sleep(0.05)
        text = self.home.settings()
        self.assertIn(f'recent = ["{midi}"]', text)
        self.assertIn("settings: saved to", r.log())
        for line in ["particles = true", "bloom = true", "hud = false", "stream = false", "transparent = false",
                     "latency_ms = 0.0", "audio = true", 'soundfont = ""', "volume = 0.5",
                     "telemetry_upload = false", 'preset = "default"']:
            self.assertIn(line, text)
        self.assertNotIn("fullscreen", text)
        events = self.home.events()
        self.assertRegex(events, r'"event":"app_opened","version":"0\.0\.4","os":"linux"')
        self.assertRegex(events, r'"event":"file_loaded","notes":3,"seconds":4\.0\}')
        r.close_window(wid)
        self.assertEqual(r.finish(), 0, r.log())

    def test_notes_fall_onto_the_keyboard(self):
        # Two long notes on the first channel, C4 from 3.5 s and E4 from 4 s: a
        # note's lower edge enters at the top of the window a fall time (3 s)
        # before its start and reaches the keyboard at its start. The picture is
        # taken with playback paused at a position the program logs (2 s: the
        # start, a fall time before zero, then 5 s on), so where the edges must
        # be does not depend on how fast the machine is.
        midi = small_midi(self.home.path("long.mid"), notes=((60, 3.5, 23.5), (64, 4.0, 24.0)))
        # With a saved settings file the settings window starts closed, so the scene shows.
        os.makedirs(self.home.folder, exist_ok=True)
        with open(os.path.join(self.home.folder, "settings.toml"), "w", encoding="utf-8") as f:
            f.write('preset = "default"\n')
        r = self.run_program(midi)
        wid = r.window()
        # The pointer off the window: over it, the top bar and the transport show.
        subprocess.run(["xdotool", "mousemove", "1270", "710"], check=True)
        width, height = 960, 540
        whites = 52  # A0..C8
        kw = width / whites
        top = round(height) - max(0.18 * kw, 2) - 0.2 * height  # keyboard top
        pps = top / 3.0  # fall time 3 s
        c4 = int((23 + 0.5) * kw)  # C4 is the 24th white key, E4 the 26th
        e4 = int((25 + 0.5) * kw)

        def px(img, w, xx, yy):
            i = (yy * w + xx) * 4
            return img[i + 2], img[i + 1], img[i]  # BGRX

        def note_edge(img, w, x):
            """Lowest row of the note's colour in column x above the keys."""
            edge = None
            for yy in range(0, int(top) - 2):
                rr, gg, bb = px(img, w, x, yy)
                if bb > 100 and bb > rr + 50:
                    edge = yy
            return edge

        def first_channel(rgb):
            # The channel colour (0.38, 0.65, 1.0), shaded by a brightness factor.
            m = max(rgb)
            return m > 60 and all(abs(c / m - e) < 0.06 for c, e in zip(rgb, (0.38, 0.65, 1.0)))

        def drawn_since_now():
            """Returns once a frame drawn after this call is on screen: the frame
            count of a whole statistics period begun after it is not zero."""
            r.wait_for(r"frames: ")
            r.wait_for(r"frames: [1-9]")

        def edge_at(position, start):
            """The row of a lower edge at `position` for a note from `start`."""
            return top - pps * (start - position)

        r.wait_for(r"frames: ")
        r.skip_seen()
        r.keys(wid, "space")
        r.wait_for(r"playback: pause at ")
        r.keys(wid, "Home", "Right")  # the file's start, then 5 s on
        r.wait_for(r"playback: seek to ")
        paused = float(r.wait_for(r"playback: seek to (-?\d+\.\d\d) s").group(1))
        drawn_since_now()
        w, h, a = r.grab(wid)
        self.assertEqual((w, h), (width, height))
        for x, start in ((c4, 3.5), (e4, 4.0)):
            edge = note_edge(a, w, x)
            self.assertIsNotNone(edge, (x, paused))
            # Positions are logged to the hundredth (under 1.5 px) and the edge's row is rounded.
            self.assertLessEqual(abs(edge - edge_at(paused, start)), 3, (x, edge, edge_at(paused, start), paused))
            self.assertTrue(first_channel(px(a, w, x, edge - 5)), px(a, w, x, edge - 5))

        # Played again, the notes move down towards the keys.
        r.keys(wid, "space")
        r.wait_for(r"playback: play at ")
        low = note_edge(a, w, c4)
        for _ in range(400):
            w, h, b = r.grab(wid)
            edge = note_edge(b, w, c4)
            if edge is not None and edge > low + 10:
                break
        else:
            self.fail(f"the C4 note stayed at row {low}:\n" + r.log())
        # The keyboard's colours: white key body (0.549, 0.549, 0.565), black key (0.078, 0.078, 0.086).
        kbh = 0.2 * height
        c5 = int((30 + 0.5) * kw)
        white = px(a, w, c5, int(top + 0.8 * kbh))
        black = px(a, w, int(31 * kw), int(top + 0.3 * kbh))  # C#5, between C5 and D5
        for got, want in ((white, (140, 140, 144)), (black, (20, 20, 22))):
            self.assertTrue(all(abs(g - e) <= 2 for g, e in zip(got, want)), (got, want))
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

    def test_keys(self):
        midi = small_midi(self.home.path("small.mid"))
        r = self.run_program(midi)
        wid = r.window()
        r.wait_for(r"frames: ")
        r.keys(wid, "F1")
        r.wait_for(r"hud: on")
        r.keys(wid, "space")  # a pause, or a new start when a busy machine reached the file's end first
        r.wait_for(r"playback: (pause|play) at -?\d+\.\d\d s")
        r.keys(wid, "Escape")
        r.wait_for(r"settings panel: off")  # no settings file yet: the panel started open
        r.keys(wid, "ctrl+w")
        r.wait_for(r"file: closed .*small\.mid")
        r.wait_for(r"frames: ")
        self.assertEqual(r.title(wid), "Nivra")
        r.terminate()
        r.wait_for(r"signal: .* received")
        self.assertEqual(r.finish(), 0, r.log())
        # F1 was saved on the way out even if the autosave had not come yet.
        self.assertIn("hud = true", self.home.settings())

    def test_run_only_look_and_overrides_are_not_saved(self):
        r = self.run_program("--theme", "amber", env={"TARVO_BLOOM": "off", "TARVO_FPS": "+30"})
        wid = r.window()
        r.wait_for(r"TARVO_FPS=30")
        r.wait_for(r"render loop: own clock at 30\.0 fps \(33\.33 ms\)")
        r.wait_for(r"TARVO_BLOOM overrides the saved setting for this run: off")
        r.wait_for(r'theme: --theme uses "Amber" for this run; the saved settings keep their own')
        r.wait_for(r"frames: ")
        r.keys(wid, "F1")
        r.wait_for(r"hud: on")
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        text = self.home.settings()
        self.assertIn("hud = true", text)  # the user's change is kept
        self.assertIn("bloom = true", text)  # the override was for this run only
        self.assertIn('preset = "default"', text)  # and so was the --theme look
        self.assertNotIn("[theme", text)

    def test_open_dialog_is_polled_and_its_answer_opened(self):
        midi = small_midi(self.home.path("picked.mid"))
        stubs = self.home.path("bin")
        os.makedirs(stubs)
        args_file = self.home.path("zenity-args")
        with open(os.path.join(stubs, "zenity"), "w") as f:
            # Answers once the test has seen the dialog open (it never blocks the window).
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {args_file}\n"
                    f"while [ ! -e {self.home.path('answer')} ]; do sleep 0.05; done\necho {midi}\n")
        os.chmod(os.path.join(stubs, "zenity"), 0o755)
        r = self.run_program(env={"PATH": stubs + ":" + os.environ["PATH"]})
        wid = r.window()
        r.wait_for(r"frames: ")
        r.keys(wid, "ctrl+o")
        r.wait_for(r"file: dialog opened")
        r.wait_for(r"frames: ")  # the loop keeps drawing while the dialog is open
        open(self.home.path("answer"), "w").close()
        r.wait_for(f"file: picked {re.escape(midi)}")
        r.wait_for(r"midi: .*picked\.mid — SingleTrack")
        with open(args_file) as f:
            self.assertEqual(f.read().splitlines()[:5], ["--file-selection", "--title=Open a MIDI file",
                                                        "--file-filter=MIDI files | *.mid *.midi",
                                                        "--file-filter=All files | *", ])
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

    def test_close_by_wm_delete_saves(self):
        r = self.run_program()
        wid = r.window()
        r.wait_for(r"settings: none at .*, using defaults")
        r.keys(wid, "F2")
        r.wait_for(r"particles: off")
        r.close_window(wid)
        self.assertEqual(r.finish(), 0, r.log())
        self.assertIn("particles = false", self.home.settings())

    def test_sigterm_while_the_sound_plays_closes_the_window_the_normal_way(self):
        # SDL's audio and events are running: SIGTERM still reaches the shell's
        # own handling, which saves and closes.
        sine = os.path.join(SOURCE, "fuzz", "seeds", "fuzz_sf2_info", "sine.sf2")
        r = self.run_program(small_midi(self.home.path("small.mid")), "--soundfont", sine)
        wid = r.window()
        r.wait_for(r"audio: output .* through dummy, ")
        r.wait_for(r"audio: .* loaded in .*, playing at ")
        r.keys(wid, "F1")
        r.wait_for(r"hud: on")
        r.terminate()
        r.wait_for(r"signal: Terminated received, closing the window")
        self.assertEqual(r.finish(), 0, r.log())
        self.assertIn("hud = true", self.home.settings())

    def test_a_saved_fullscreen_waits_for_no_window_manager(self):
        # Under a window manager that never shows a window (idle_wm.py), the
        # start asks for the saved fullscreen and goes on: the loop runs, and
        # the state asked for is what the program keeps (and saves again, with
        # the opened file in the recent list).
        wm = subprocess.Popen(["/usr/bin/python3", IDLE_WM], stdout=subprocess.PIPE)
        try:
            self.assertEqual(wm.stdout.readline(), b"ready\n", "the stand-in window manager did not start")
            os.makedirs(self.home.folder)
            with open(os.path.join(self.home.folder, "settings.toml"), "w", encoding="utf-8") as f:
                f.write("fullscreen = true\n")
            midi = small_midi(self.home.path("small.mid"))
            r = self.run_program(midi)
            r.wait_for(r"settings: loaded ")
            # Logged just after the fullscreen request: the start was not held there.
            try:
                r.wait_for(r"effects: ", timeout=10)
            except AssertionError as e:
                raise AssertionError("the start is held at the saved fullscreen, waiting for the window manager:\n"
                                     + str(e)) from None
            # The loop runs: it saves the recent list about a second after the
            # open, and logs its statistics every second.
            r.wait_for(r"settings: saved to ")
            r.wait_for(r"frames: ")
            r.terminate()
            self.assertEqual(r.finish(timeout=10), 0, r.log())
            text = self.home.settings()
            self.assertIn(f'recent = ["{midi}"]', text)
            self.assertIn("fullscreen = true", text)
        finally:
            wm.kill()
            wm.wait()

    def test_unreadable_settings_are_moved_aside(self):
        os.makedirs(self.home.folder)
        path = os.path.join(self.home.folder, "settings.toml")
        with open(path, "w") as f:
            f.write("particles = [\n")
        r = self.run_program()
        r.wait_for(r"settings: moved the unreadable file to .*settings\.toml\.broken")
        r.wait_for(r"settings: .*settings\.toml is unreadable \(")
        self.assertTrue(os.path.exists(path + ".broken"))
        self.assertIn("particles = true", self.home.settings())
        r.wait_for(r"frames: ")  # the loop runs: a signal during the start would end the program at once
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

    def test_refused_settings_files(self):
        for source, message in self.refused_inputs(cap="1 MiB"):
            if os.path.exists(self.home.folder):
                subprocess.run(["rm", "-rf", self.home.folder], check=True)
            os.makedirs(self.home.folder)
            path = os.path.join(self.home.folder, "settings.toml")
            if source == "/dev/zero":
                os.symlink(source, path)
            elif stat.S_ISFIFO(os.stat(source).st_mode):
                os.mkfifo(path)
            elif os.path.isdir(source):
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.truncate((1 << 20) + 1)
            r = self.run_program()
            r.wait_for(f"settings: .*settings\\.toml is unreadable \\({message}\\), using defaults")
            r.wait_for(r"frames: ")
            r.terminate()
            self.assertEqual(r.finish(), 0, r.log())

    def test_refused_and_unparsable_midi_inputs_keep_the_loop_running(self):
        bad = self.home.path("bad.mid")
        with open(bad, "wb") as f:
            f.write(b"MThd\x00\x00\x00\x06\x00\x00")
        cases = self.refused_inputs() + [(bad, "parsing MIDI file: ")]
        for path, message in cases:
            for how in ("argument", "MIDI_FILE"):
                args, env = ([path], None) if how == "argument" else ([], {"MIDI_FILE": path})
                r = self.run_program(*args, env=env)
                r.wait_for(f"midi: {re.escape(path)}: (reading MIDI file: )?{message}")
                r.wait_for(r"frames: \d+ in")  # the loop keeps going
                r.terminate()
                self.assertEqual(r.finish(), 0, r.log())


class LeftByAWindowManager(Case):
    def test_a_stale_check_window_on_the_root_does_not_stop_the_start(self):
        # A window manager that ended without its clean-up leaves the root
        # naming its check window: gone, or an id that another window took
        # since, which has no such name of its own. GLFW's start aborted on either
        # (its assertion, status 134, at every start); the program removes the
        # stale name, says so, and starts.
        d = display.Display()
        root = d.screen().root
        check = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
        try:
            for gone in (True, False):
                with self.subTest(gone=gone):
                    named = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
                    if gone:
                        named.destroy()
                    root.change_property(check, Xatom.WINDOW, 32, [named.id])
                    d.sync()
                    r = self.run_program()
                    r.wait_for(re.escape(f"window: the root window names {named.id:#x} as its window manager's check "
                                         "window, which is gone or has no such name of its own"))
                    r.wait_for(r"frames: ")
                    r.terminate()
                    self.assertEqual(r.finish(), 0, r.log())
                    self.assertIsNone(root.get_full_property(check, X.AnyPropertyType))
                    if not gone:
                        named.destroy()
                        d.sync()
        finally:
            d.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
