#!/usr/bin/python3
"""How long a command-line export takes to end when it is stopped while it
encodes, and what it leaves: a twenty-minute piece is exported with the real
encoder and its SoundFont sound; once the export has logged a few progress
lines, the window is sent WM_DELETE_WINDOW (as a window manager's close button
does) or the process one SIGTERM. Prints, for each way, the median and the
worst time from the request until the program logs "stopped at frame", until
it logs how the file ended, and until the process has ended, the frames the
shorter video holds, and the largest gap between its picture's and its
sound's lengths (ffprobe), with the load average before and after.

Run under an X server, e.g.:
  xvfb-run -a -s '-screen 0 1280x720x24' /usr/bin/python3 bench/export_stop.py build-run/apps/desktop/desktop
A second argument sets the number of runs of each way (default 5); a third,
how many progress lines (about a second each) to wait for before the request
(default 3). NIVRA_BENCH_SMOKE=1 makes it a single run of each.
"""
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import mido
from Xlib import display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from first_frame import end_run, find_window  # noqa: E402
import wm_delete  # noqa: E402

LOST_AFTER = 180.0
MARKS = {"stopped": "export: stopped at frame", "ended": re.compile(r"export: (wrote|failed)")}


def long_piece(path):
    """Twenty minutes: a note at the start and one at the end."""
    mid = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=500000))
    track.append(mido.Message("note_on", note=60, velocity=80, time=0))
    track.append(mido.Message("note_off", note=60, velocity=0, time=960))
    track.append(mido.Message("note_on", note=64, velocity=80, time=480 * 2 * 1198))
    track.append(mido.Message("note_off", note=64, velocity=0, time=960))
    mid.save(path)


def state():
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"load average {load}, {os.cpu_count()} cores"


def durations(path):
    cmd = ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json", path]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return {s["codec_type"]: float(s["duration"]) for s in json.loads(out.stdout)["streams"]}


def once(binary, how, progress_lines):
    with tempfile.TemporaryDirectory() as home:
        midi, out = os.path.join(home, "long.mid"), os.path.join(home, "out.mp4")
        long_piece(midi)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, SDL_AUDIODRIVER="dummy",
                   MESA_GL_VERSION_OVERRIDE="3.3", SPDLOG_LEVEL="info")
        proc = subprocess.Popen([binary, midi, "--export", out], env=env, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        seen, lines, progress = {}, [], threading.Semaphore(0)

        def read():
            for line in proc.stderr:
                lines.append(line)
                now = time.monotonic()
                if "export: frame " in line:
                    progress.release()
                for name, mark in MARKS.items():
                    if name not in seen and (mark.search(line) if hasattr(mark, "search") else mark in line):
                        seen[name] = now

        reader = threading.Thread(target=read)
        reader.start()
        d = display.Display()
        try:
            for _ in range(progress_lines):
                if not progress.acquire(timeout=LOST_AFTER):
                    raise SystemExit("no progress line; the log:\n" + "".join(lines[-20:]))
            sent = time.monotonic()
            if how == "close":
                wm_delete.send(d, find_window(d, proc.pid).id)
            else:
                proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=LOST_AFTER)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                status = None
            ended = time.monotonic() - sent
            reader.join()
            frames = next((int(m.group(1)) for m in (re.search(r"export: wrote .* \((\d+) frames", x) for x in lines)
                           if m), None)
            lengths = durations(out)
            gap = abs(lengths["audio"] - lengths["video"]) if lengths and len(lengths) == 2 else None
            return {"stopped": seen.get("stopped", sent + LOST_AFTER) - sent,
                    "ended": seen.get("ended", sent + LOST_AFTER) - sent,
                    "process": ended if status is not None else None, "status": status, "frames": frames, "gap": gap}
        finally:
            end_run(proc, reader, d)


def summary(label, values, unit=1000, suffix="ms"):
    got = [v * unit for v in values if v is not None]
    if not got:
        return f"{label}: none"
    return f"{label}: median {statistics.median(got):.0f} {suffix}, worst {max(got):.0f} {suffix}"


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-run/apps/desktop/desktop"
    runs = 1 if os.environ.get("NIVRA_BENCH_SMOKE") else int(sys.argv[2]) if len(sys.argv) > 2 else 5
    progress_lines = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    print(f"a twenty-minute export stopped after {progress_lines} progress lines, {runs} runs of each way")
    print(f"before: {state()}")
    for how in ("close", "SIGTERM"):
        results = [once(binary, how, progress_lines) for _ in range(runs)]
        print(f"{how}: exit statuses {sorted(set(r['status'] for r in results), key=str)}, "
              f"frames written {[r['frames'] for r in results]}")
        print("  " + summary("until 'stopped at frame'", [r["stopped"] for r in results]))
        print("  " + summary("until the file's end is logged", [r["ended"] for r in results]))
        print("  " + summary("until the process ended", [r["process"] for r in results]))
        print("  " + summary("largest gap between picture and sound", [r["gap"] for r in results]))
    print(f"after: {state()}")


if __name__ == "__main__":
    main()
