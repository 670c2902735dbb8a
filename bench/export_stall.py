#!/usr/bin/python3
"""How long a big file's export holds the window up, measured from outside on
the real program: a generated MIDI file of 1,000,000 notes over 648 s (its
sound take is about 249 MB) is opened with the export button pressed on the
first frame (TARVO_EXPORT_PANEL), a SoundFont given and an encoder that
discards its input. The sound preview is off in the settings, so the first
frames' gaps are the export's alone.

- cancel: Export, then Cancel 2 s later while the sound renders. Prints the
  time from "Cancel pressed" to "export: cancelled" (the program's own log
  stamps), until the temporary WAV is gone, and the longest gap between window
  frames from the start to a second after the cancel (the "longest gap" of the
  frame statistics lines).
- run: Export, the sound rendered, then 3 s of encoding, then a close request
  (the exit finishes the file). Prints the longest gap between window frames
  from the start to the close request, and how long the program took to end.
- sound: Export on a light file (2,000 notes over an hour), so the window's
  frames are cheap and the sound takes a while to render; from 2 s into the
  render, for 10 s or until it ends, the main thread's share of a core, the share of the time it was
  running or waiting for a core (a thread that never sleeps is near 100 %
  there however busy the machine is, while its CPU share shrinks with the
  load), and the window's frames per second: what the loop costs while it
  waits for the sound.

Each round runs in a fresh process; prints the median and the worst of the
rounds, the program's peak memory, and the load average and the memory
available before and after.

Run under an X server, e.g.:
  apps/desktop/e2e/xvfb.sh /usr/bin/python3 bench/export_stall.py build/apps/desktop/desktop [SOUNDFONT] [ROUNDS]
SOUNDFONT defaults to /usr/share/sounds/sf2/TimGM6mb.sf2, ROUNDS to 3.
NIVRA_BENCH_SMOKE=1 makes it one round of each on 20,000 notes over 13 s.
"""
import datetime
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from close_delay import state  # noqa: E402  (the bench's own folder is on the path)

STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z")
GIVE_UP = 900.0


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, notes, seconds):
    """Format 0, 480 ticks a quarter at 120 bpm (960 ticks a second); notes over
    keys 21..108 on 16 channels, 0.05..0.35 s long, starts spread evenly."""
    rng = random.Random(7)
    events = []
    for i in range(notes):
        start = int(seconds * 960 * i / notes)
        length = rng.randint(48, 336)
        key, ch = rng.randint(21, 108), i % 16
        events.append((start, 1, bytes((0x90 | ch, key, 90))))
        events.append((start + length, 0, bytes((0x80 | ch, key, 0))))
    events.sort(key=lambda e: (e[0], e[1]))
    track = bytearray()
    at = 0
    for tick, _, msg in events:
        track += vlq(tick - at) + msg
        at = tick
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big")
                + (480).to_bytes(2, "big"))
        f.write(b"MTrk" + len(track).to_bytes(4, "big") + bytes(track))


class Run:
    """The program on one file, its log read line by line with the instant each arrived."""

    def __init__(self, binary, midi, font, mode, home):
        os.makedirs(os.path.join(home, "nivra"))
        with open(os.path.join(home, "nivra", "settings.toml"), "w") as f:
            f.write("audio = false\n")
        encoder = os.path.join(home, "discard")
        with open(encoder, "w") as f:
            f.write('#!/bin/sh\nfor last; do :; done\ncat > /dev/null\n: > "${last#file:}"\n')
        os.chmod(encoder, 0o755)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, SDL_AUDIODRIVER="dummy",
                   MESA_GL_VERSION_OVERRIDE="3.3", SPDLOG_LEVEL="info", FFMPEG=encoder,
                   TARVO_EXPORT_PANEL=mode)
        self.lines = []
        self.cond = threading.Condition()
        self.peak_kib = 0
        self.proc = subprocess.Popen([binary, midi, "--soundfont", font], env=env, stderr=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        self.watch = threading.Thread(target=self._memory)
        self.watch.start()

    def main_thread_cpu(self):
        """Seconds the program's main thread has used a core (user and system),
        and seconds it has been running or waiting for a core."""
        task = f"/proc/{self.proc.pid}/task/{self.proc.pid}"
        with open(f"{task}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"{task}/schedstat") as f:
            running, waiting = (int(v) for v in f.read().split()[:2])
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), (running + waiting) / 1e9

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _memory(self):
        path = f"/proc/{self.proc.pid}/status"
        while self.proc.poll() is None:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_kib = max(self.peak_kib, int(line.split()[1]))
            except OSError:
                break
            time.sleep(0.05)

    def wait_for(self, pattern, after=0):
        """The index and match of the first line from `after` on matching `pattern`."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + GIVE_UP
        i = after
        with self.cond:
            while True:
                while i < len(self.lines):
                    m = rx.search(self.lines[i])
                    if m:
                        return i, m
                    i += 1
                if self.proc.poll() is not None and not self.reader.is_alive():
                    raise SystemExit(f"the program ended without {pattern!r}:\n" + "\n".join(self.lines[-30:]))
                if time.monotonic() > deadline:
                    raise SystemExit(f"no {pattern!r} within {GIVE_UP:.0f} s")
                self.cond.wait(0.5)

    def stamp(self, i):
        m = STAMP.match(self.lines[i])
        return datetime.datetime.fromisoformat(m.group(1)).timestamp()

    def longest_gap(self, first, last):
        """The largest "longest gap" of the frame statistics lines between two line indices."""
        gaps = [float(m.group(1)) for line in self.lines[first:last + 1]
                if (m := re.search(r"frames: .* longest gap (\d+\.\d) ms", line))]
        return max(gaps) if gaps else None

    def close(self):
        """SIGTERM (a close request); seconds until the process has ended."""
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(GIVE_UP)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        ended = time.monotonic() - sent
        self.reader.join()
        self.watch.join()
        return ended


def cancel_round(binary, midi, font):
    with tempfile.TemporaryDirectory() as home:
        r = Run(binary, midi, font, "cancel", home)
        start, m = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz")
        wav = m.group(1)
        pressed, _ = r.wait_for(r"TARVO_EXPORT_PANEL=cancel: Cancel pressed", start)
        pressed_at = time.monotonic()
        cancelled, _ = r.wait_for(r"export: cancelled at frame", pressed)
        while os.path.exists(wav) and time.monotonic() - pressed_at < GIVE_UP:
            time.sleep(0.005)
        wav_gone = time.monotonic() - pressed_at
        time.sleep(1.5)  # a statistics line after the cancel
        with r.cond:
            last = len(r.lines) - 1
        gap = r.longest_gap(start, last)
        ended = r.close()
        return {"cancel to cancelled": r.stamp(cancelled) - r.stamp(pressed), "cancel to WAV gone": wav_gone,
                "longest gap": gap / 1000 if gap is not None else None, "close to end": ended,
                "peak memory MiB": r.peak_kib / 1024}


def run_round(binary, midi, font):
    with tempfile.TemporaryDirectory() as home:
        r = Run(binary, midi, font, "run", home)
        start, _ = r.wait_for(r"TARVO_EXPORT_PANEL=run: pressed on the first frame")
        rendered, m = r.wait_for(r"export: sound rendered from .* in (\d+\.\d\d) s", start)
        frames = rendered
        for _ in range(3):
            frames, _ = r.wait_for(r"export: frame \d+/\d+", frames + 1)
        gap = r.longest_gap(start, frames)
        ended = r.close()
        return {"sound render": float(m.group(1)), "longest gap": gap / 1000 if gap is not None else None,
                "close to end": ended, "peak memory MiB": r.peak_kib / 1024}


def sound_round(binary, midi, font):
    with tempfile.TemporaryDirectory() as home:
        r = Run(binary, midi, font, "run", home)
        r.wait_for(r"export: rendering .* at 48000 Hz")
        time.sleep(2)
        with r.cond:
            first = len(r.lines)
        wall0, (cpu0, busy0) = time.monotonic(), r.main_thread_cpu()
        # Up to 10 s, and no further than the end of the render.
        rendered = False
        while time.monotonic() - wall0 < 10 and not rendered:
            time.sleep(0.05)
            with r.cond:
                rendered = any("export: sound rendered" in line for line in r.lines[first:])
        wall1, (cpu1, busy1) = time.monotonic(), r.main_thread_cpu()
        with r.cond:
            lines = r.lines[first:]
        r.close()
        frames = [float(m.group(1)) for line in lines if (m := re.search(r"frames: .*\((\d+\.\d)/s\)", line))]
        wall = wall1 - wall0
        return {"sampled": wall, "main thread % of a core": 100 * (cpu1 - cpu0) / wall,
                "main thread % running or runnable": 100 * (busy1 - busy0) / wall,
                "window frames/s": statistics.median(frames) if frames else None}


def report(name, rounds):
    for key in rounds[0]:
        values = [r[key] for r in rounds if r[key] is not None]
        if not values:
            print(f"{name}: {key}: none seen")
            continue
        unit = "" if "MiB" in key or "%" in key or "/s" in key else " s"
        print(f"{name}: {key}: median {statistics.median(values):.3f}{unit}, worst {max(values):.3f}{unit} "
              f"({', '.join(f'{v:.3f}' for v in values)})")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/apps/desktop/desktop"
    font = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/sounds/sf2/TimGM6mb.sf2"
    smoke = bool(os.environ.get("NIVRA_BENCH_SMOKE"))
    rounds = 1 if smoke else int(sys.argv[3]) if len(sys.argv) > 3 else 3
    notes, seconds = (20_000, 13.0) if smoke else (1_000_000, 648.0)
    with tempfile.TemporaryDirectory() as tmp:
        midi = os.path.join(tmp, "big.mid")
        write_midi(midi, notes, seconds)
        print(f"{binary}: {notes} notes over {seconds:.0f} s, {os.path.getsize(midi) / 1e6:.1f} MB of MIDI, "
              f"SoundFont {font}, {rounds} round(s)")
        print(f"before: {state()}")
        report("cancel", [cancel_round(binary, midi, font) for _ in range(rounds)])
        print(f"between: {state()}")
        report("run", [run_round(binary, midi, font) for _ in range(rounds)])
        print(f"between: {state()}")
        light = os.path.join(tmp, "light.mid")
        write_midi(light, 2_000, 3600.0)
        report("sound", [sound_round(binary, light, font) for _ in range(rounds)])
        print(f"after: {state()}")


if __name__ == "__main__":
    main()
