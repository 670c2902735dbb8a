#!/usr/bin/python3
"""End-to-end tests of the program's signals from its first instruction on:
SIGHUP closes the window as SIGTERM does, a second signal once the first's
grace is over and SIGQUIT end it at once, a logout while a closed window's
export is finished leaves the shorter video, and one SIGTERM ends a start that
hangs on the X server; and of an X server lost during the start. None leaves a
process or a scratch WAV behind."""
import os
import re
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (FAST, GRACE, HOLDING_ENCODER, SINE, STUB_VIDEO, THEME, WAIT, Case, Stoppable,  # noqa: E402,F401
                     assert_untouched, earlier_file, own_x_server, partials, reap_children, setUpModule, small_midi,
                     wait_until_the_watcher_waits)

# What a first request's line says of a later one.
LATER = re.escape(f"another one from {GRACE:g} s on ends the program at once")

def silent_x_server():
    """A socket an X client connects to as display :N, for a free N, that
    accepts and never answers (a stopped server, a forwarded display that went
    away): Xlib tries the abstract socket first, and binding it takes the
    number. Returns (socket, N)."""
    for number in range(600, 1000):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.bind(f"\0/tmp/.X11-unix/X{number}")
        except OSError:
            server.close()
            continue
        server.listen(1)
        return server, number
    raise AssertionError("no free display number from 600 to 999")


class Signals(Case):
    def tearDown(self):
        super().tearDown()
        reap_children()

    def assert_nothing_left(self, r, wav, out=None):
        """No scratch WAV, no child, and the earlier file at the output (o.mp4
        unless named) as it was, nothing beside it."""
        self.assertFalse(os.path.exists(wav), "the temporary WAV stays behind; the log:\n" + r.log())
        self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())
        assert_untouched(self, out or self.home.path("o.mp4"), r)

    def stalled_export(self):
        """A command-line export over an earlier file, whose encoder never
        reads a frame; once the encoder runs: the run and its scratch WAV."""
        stub, folder = self.encoder_stub()
        midi = small_midi(self.home.path("a.mid"), notes=((60, 0.0, 0.5),))
        r = self.run_program(midi, "--export", earlier_file(self.home.path("o.mp4")), "--soundfont", SINE,
                             env={"FFMPEG": stub, "STUB_DIR": folder, "STUB_MODE": "stall"})
        wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(os.path.join(folder, "pid")):  # the stand-in writes it as it starts
            self.assertLess(time.monotonic(), deadline, "the encoder never started; the log:\n" + r.log())
            time.sleep(0.05)
        return r, wav

    def test_sighup_asks_the_window_to_close_as_sigterm_does(self):
        # A closed terminal: the normal exit path runs and saves the settings.
        r = self.run_program()
        wid = r.window()
        r.wait_for(r"frames: ")
        r.keys(wid, "F1")
        r.wait_for(r"hud: on")
        r.proc.send_signal(signal.SIGHUP)
        r.wait_for(r"signal: Hangup received, closing the window \(" + LATER + r"\)$")
        self.assertEqual(r.finish(), 0, r.log())
        self.assertIn("hud = true", self.home.settings())

    def test_sighup_during_an_export_ends_it_leaving_nothing(self):
        r, wav = self.stalled_export()
        r.proc.send_signal(signal.SIGHUP)
        r.wait_for(r"signal: Hangup received, closing the window")
        # The export is cut short (1); the exit gives a stalled encoder 2 s. How
        # soon the run ends on a busy machine is no verdict (nor in the tests
        # below): the status and the lines say how it ended.
        self.assertEqual(r.finish(), 1, r.log())
        self.assert_nothing_left(r, wav)

    def closed_export(self, name="o", by_signal=True):
        """A command-line export over an earlier file (`name`.mp4), with
        SoundFont sound, whose window a SIGTERM (or the window's own close)
        has closed: returned once the exit finishes the shorter video, which
        the holding encoder keeps from ending until STUB_DIR/go exists, and the
        first request's grace is over. The run (in a session of its own, which
        a test may stop), its scratch WAV, the output and the stub's folder."""
        encoder = self.home.path("holding-ffmpeg")
        with open(encoder, "w") as f:
            f.write(HOLDING_ENCODER)
        os.chmod(encoder, 0o755)
        folder = self.home.path(f"stub {name}")
        os.mkdir(folder)
        theme = self.home.path("short.toml")
        with open(theme, "w") as f:
            f.write(THEME)
        out = earlier_file(self.home.path(f"{name}.mp4"))
        # A minute: the stop comes long before the last frame.
        midi = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 1.0), (64, 59.0, 1.0)))
        r = self.run_program(midi, "--theme", theme, "--export", out, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=encoder, STUB_DIR=folder), session=True)
        wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(os.path.join(folder, "reading")):
            self.assertLess(time.monotonic(), deadline, "the encoder never took a frame; the log:\n" + r.log())
            time.sleep(0.05)
        if by_signal:
            r.proc.send_signal(signal.SIGTERM)
            r.wait_for(r"signal: Terminated received, closing the window \(" + LATER + r"\)$")
        else:
            r.close_window(r.window())
        r.wait_for(r"export: stopped at frame \d+/\d+, finishing the file")
        wait_until_the_watcher_waits(self, r)
        time.sleep(GRACE)
        return r, wav, out, folder

    def test_a_second_signal_after_the_grace_ends_at_once_leaving_nothing(self):
        # While the exit finishes the video, a signal after the grace of the
        # one that closed the window is a person who insists; after a close of
        # the window's own, the first is taken as the close's request (a
        # logout, below) and the next one insists.
        for by_signal in (True, False):
            with self.subTest(closed_by="a signal" if by_signal else "the window"):
                r, wav, out, _ = self.closed_export(f"o {by_signal}", by_signal)
                if not by_signal:
                    r.proc.send_signal(signal.SIGINT)
                    r.wait_for(r"signal: Interrupt received while the export's video is finished: the program ends "
                               r"once it is")
                    wait_until_the_watcher_waits(self, r)
                    time.sleep(GRACE)
                r.proc.send_signal(signal.SIGINT)
                self.assertEqual(r.finish(), 128 + signal.SIGINT, r.log())
                r.wait_for(r"^second signal: ending at once$")
                self.assert_nothing_left(r, wav, out)

    def test_a_logout_while_a_closed_windows_export_finishes_leaves_the_shorter_video(self):
        # The user closed the window; they then log out, or shut down, while
        # the video is finished: systemd sends SIGTERM, then SIGCONT and
        # SIGHUP. That asks for what the close asked already: the video is
        # finished and put in place.
        for signals in ([signal.SIGTERM], [signal.SIGTERM, signal.SIGHUP]):
            with self.subTest(signals=[s.name for s in signals]):
                r, wav, out, folder = self.closed_export(f"o {len(signals)}", by_signal=False)
                # Stopped while they are sent, so that all are pending before it
                # reads any, as when they come back to back; the logout's
                # SIGCONT, which the program does not watch, comes last here
                # and lets it go on.
                program = Stoppable(r.proc)
                program.stop()
                for sig in signals:
                    r.proc.send_signal(sig)
                program.close()
                r.wait_for(r"signal: (Terminated|Hangup) received while the export's video is finished: the program "
                           r"ends once it is \(" + LATER + r"\)$")
                if signal.SIGHUP in signals:
                    r.wait_for(r"signal: (Terminated received along with Hangup|Hangup received along with "
                               r"Terminated): taken as the same request")
                wait_until_the_watcher_waits(self, r)
                open(os.path.join(folder, "go"), "w").close()
                self.assertEqual(r.finish(), 1, r.log())  # cut short; 128 + a signal when ended at once
                self.assertNotIn("ending at once", r.log())
                r.wait_for(rf"export: wrote {re.escape(out)} \(\d+ frames[^,]*, .*, cut short$")
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), STUB_VIDEO, r.log())
                self.assertEqual(partials(out), [], r.log())
                self.assertFalse(os.path.exists(wav), "the temporary WAV stays behind; the log:\n" + r.log())
                self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())

    def test_sigquit_ends_at_once_leaving_nothing(self):
        r, wav = self.stalled_export()
        r.proc.send_signal(signal.SIGQUIT)
        self.assertEqual(r.finish(), 128 + signal.SIGQUIT, r.log())
        r.wait_for(r"^quit signal: ending at once$")
        self.assert_nothing_left(r, wav)


class Start(Case):
    def tearDown(self):
        super().tearDown()
        reap_children()

    def test_one_sigterm_ends_a_start_hung_on_the_x_server(self):
        server, number = silent_x_server()
        try:
            r = self.run_program(env={"DISPLAY": f":{number}"})
            server.settimeout(WAIT)
            connection, _ = server.accept()  # the program waits in its connection's set-up
            try:
                r.wait_for(re.escape("Nivra (nivra, org.nivra.Nivra)"))
                r.terminate()
                self.assertEqual(r.finish(), 128 + signal.SIGTERM, r.log())
                r.wait_for(r"^signal: Terminated received during the start: the window closes once it is up, or the "
                           r"program ends in 2 s$")
                r.wait_for(r"^signal during the start: ending at once$")
                self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())
            finally:
                connection.close()
        finally:
            server.close()


class LostServerDuringTheStart(Case):
    def tearDown(self):
        super().tearDown()
        reap_children()

    def test_a_command_line_export_whose_x_server_goes_during_the_start_leaves_nothing(self):
        # An X server of this test's own, taken away once the export's start
        # has made its scratch files (the WAV its sound renders into, the video
        # beside the output) and before the window is shown. Whichever thread
        # meets the lost connection ends the run at once.
        with own_x_server() as (display, xvfb):
            stub, folder = self.encoder_stub()
            out = earlier_file(self.home.path("o.mp4"))
            midi = small_midi(self.home.path("a.mid"), notes=((60, 0.0, 0.5),))
            r = self.run_program(midi, "--export", out, "--soundfont", SINE,
                                 env={"FFMPEG": stub, "STUB_DIR": folder, "STUB_MODE": "stall",
                                      "DISPLAY": display})
            wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
            xvfb.kill()
            xvfb.wait()
            self.assertEqual(r.finish(), 1, r.log())
            r.wait_for(r"(export: failed|window): the connection to the X server was lost$")
            self.assertFalse(os.path.exists(wav), "the temporary WAV stays behind; the log:\n" + r.log())
            self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())
            assert_untouched(self, out, r)


if __name__ == "__main__":
    unittest.main(verbosity=2)
