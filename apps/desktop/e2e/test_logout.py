#!/usr/bin/python3
"""End-to-end test of a logout during an export. systemd stops a session with
SIGTERM to each of its processes, then at once SIGCONT and SIGHUP (logind
starts every session scope with SendSIGHUP=yes): both are pending before the
program reads either. That is one request to stop, which leaves the video cut
short but playable, never the end at once that a second request means."""
import os
import re
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (FAST, THEME, Case, children, partials, probe, reap_children, setUpModule,  # noqa: E402,F401
                     small_midi, write_wav)


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except FileNotFoundError:
        return None


def session(pid, pidfd=None):
    """pidfds of process `pid` and of every process under it, parents first:
    what a session's scope holds of the run. Each is taken as its process is
    listed and kept only while that is still its parent's child, so that a
    signal sent through it never reaches a process that took the pid of one
    that had ended (the encoder may end as its program is signalled)."""
    found = [os.pidfd_open(pid) if pidfd is None else pidfd]
    for child in children(pid):
        try:
            child_fd = os.pidfd_open(child)
        except ProcessLookupError:
            continue
        if parent_of(child) != pid:  # reaped since it was listed
            os.close(child_fd)
            continue
        found += session(child, child_fd)
    return found


def send(pidfds, signo):
    for pidfd in pidfds:
        try:
            signal.pidfd_send_signal(pidfd, signo)
        except ProcessLookupError:  # ended and reaped since it was listed
            pass


class Logout(Case):
    def tearDown(self):
        super().tearDown()
        reap_children()

    def test_a_logout_during_an_export_leaves_a_playable_shorter_video(self):
        if not shutil.which("ffprobe"):
            self.fail("ffprobe is missing")
        theme = self.home.path("short.toml")
        with open(theme, "w") as f:
            f.write(THEME)
        # Three minutes of music and of (silent) sound: a stop early on leaves almost all of it unencoded.
        midi = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 1.0), (64, 179.0, 1.0)))
        sound = write_wav(self.home.path("long.wav"), 180, rate=16000, tone=False)
        out = self.home.path("long.mp4")
        r = self.run_program(midi, "--theme", theme, "--export", out, "--audio", sound, env=FAST)
        r.wait_for(r"export: frame \d+/\d+ ")  # the real encoder has taken frames
        # As systemd's stop of a session scope: SIGTERM and SIGCONT to each of
        # its processes (the program and its encoder), then SIGHUP to each, with
        # nothing in between.
        pidfds = session(r.proc.pid)
        for pidfd in pidfds:
            self.addCleanup(os.close, pidfd)
        self.assertGreater(len(pidfds), 1, "no encoder under the program; its log:\n" + r.log())
        for pidfd in pidfds:
            send([pidfd], signal.SIGTERM)
            send([pidfd], signal.SIGCONT)
        send(pidfds, signal.SIGHUP)

        self.assertEqual(r.finish(), 1, r.log())  # an export cut short; 128 + a signal when ended at once
        self.assertNotIn("ending at once", r.log())
        # The signal read second says it was taken with the first (the watcher
        # may read them in either order), so the user sees it was not lost.
        r.wait_for(r"signal: (Hangup received along with Terminated|Terminated received along with Hangup): "
                   r"taken as the same request")
        staged, total = map(int, r.wait_for(r"export: stopped at frame (\d+)/(\d+), finishing the file").groups())
        wrote = int(r.wait_for(rf"export: wrote {re.escape(out)} \((\d+) frames, .*, cut short$").group(1))
        self.assertTrue(0 < wrote <= staged < total, (staged, wrote, total))
        streams = {s["codec_type"]: s for s in probe(out)}
        self.assertIn("video", streams, r.log())
        self.assertTrue(0 < int(streams["video"]["nb_read_frames"]) <= wrote, (streams["video"], wrote))
        self.assertEqual(partials(out), [], r.log())
        self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
