#!/usr/bin/python3
"""End-to-end tests of the program's signals from its first instruction on:
SIGHUP closes the window as SIGTERM does, a second signal once the first's
grace is over and SIGQUIT end it at once, and one SIGTERM ends a start that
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
from harness import WAIT, Case, own_x_server, small_midi  # noqa: E402
# setUpModule makes this process the subreaper of what the program leaves running.
from test_export import SINE, assert_untouched, earlier_file, reap_children, setUpModule  # noqa: E402,F401

# How long after a first request a signal still counts as part of it
# (SignalWatch::kGrace).
GRACE = 0.5
# The system calls the watcher waits in, by machine: poll and ppoll.
POLL_CALLS = {"x86_64": (7, 271), "aarch64": (73,)}


def watcher_waits(pid):
    """Whether the signal watcher of process `pid` waits for a signal: it has
    taken those sent and, after a first request, begun its grace."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() != "signal-watch":
                    continue
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                call = f.read().split()
        except FileNotFoundError:
            continue
        return bool(call) and call[0].isdigit() and int(call[0]) in POLL_CALLS[os.uname().machine]
    return False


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

    def assert_nothing_left(self, r, wav):
        """No scratch WAV, no child, and the earlier file at the output as it was, nothing beside it."""
        self.assertFalse(os.path.exists(wav), "the temporary WAV stays behind; the log:\n" + r.log())
        self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())
        assert_untouched(self, self.home.path("o.mp4"), r)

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
        r.wait_for(r"signal: Hangup received, closing the window \(a second one ends at once\)$")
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

    def test_a_second_signal_after_the_grace_ends_at_once_leaving_nothing(self):
        r, wav = self.stalled_export()
        # The first one asks the window to close; the exit then gives the stalled
        # encoder 2 s, and the second one comes in them, the first's grace over:
        # a person who insists.
        r.proc.send_signal(signal.SIGTERM)
        r.wait_for(r"signal: Terminated received, closing the window")
        deadline = time.monotonic() + WAIT
        while not watcher_waits(r.proc.pid):
            self.assertLess(time.monotonic(), deadline, "the watcher never waited again; the log:\n" + r.log())
            time.sleep(0.001)
        time.sleep(GRACE)
        r.proc.send_signal(signal.SIGINT)
        self.assertEqual(r.finish(), 128 + signal.SIGINT, r.log())
        r.wait_for(r"^second signal: ending at once$")
        self.assert_nothing_left(r, wav)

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
