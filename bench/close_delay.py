#!/usr/bin/python3
"""How long a close request waits right after the window appears: the program
is started on a file, the window is polled until it is on screen, and at that
instant it is sent WM_DELETE_WINDOW, as a window manager's close button does.
Prints the median and the worst time from the request until the program reads
it (its "window: close requested" line), until the window is gone and until the
process has ended (settings saved), with the load average and the memory
available before and after. A request still unanswered after 30 s
counts as lost (the program is then killed).

Run under an X server, e.g.:
  xvfb-run -a -s '-screen 0 1280x720x24' /usr/bin/python3 bench/close_delay.py build-run/apps/desktop/desktop assets/demo.mid
NIVRA_BENCH_SMOKE=1 makes it a single run; a third argument sets the number of runs (default 20).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display, error

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from first_frame import end_run, find_window  # noqa: E402  (the bench's own folder is on the path)
import wm_delete  # noqa: E402

LOST_AFTER = 30.0


def state():
    with open("/proc/meminfo") as f:
        avail = next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:"))
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"load average {load}, {avail // 1024} MiB available, {os.cpu_count()} cores"


def gone(d, wid):
    try:
        return d.create_resource_object("window", wid).get_attributes().map_state != X.IsViewable
    except error.BadWindow:
        return True


def watch_for(stream, text, seen):
    """Notes the instant the first line holding `text` arrives; reads on to the end."""
    for line in stream:
        if "seen" not in seen and text in line:
            seen["seen"] = time.monotonic()


def once(binary, midi):
    """Seconds from the request until it is read, the window is gone and the process ended; None where lost."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, SDL_AUDIODRIVER="dummy",
                   MESA_GL_VERSION_OVERRIDE="3.3", SPDLOG_LEVEL="warn,desktop=debug")
        d = display.Display()
        proc = subprocess.Popen([binary, midi], env=env, stderr=subprocess.PIPE, text=True, errors="replace")
        seen = {}
        reader = threading.Thread(target=watch_for, args=(proc.stderr, "window: close requested", seen))
        reader.start()
        try:
            w = None
            while w is None:
                if proc.poll() is not None:
                    raise SystemExit("the program ended before its window appeared")
                w = find_window(d, proc.pid)
                if w is None:
                    time.sleep(0.002)
            sent = time.monotonic()
            wm_delete.send(d, w.id)
            window_gone = ended = None
            while time.monotonic() - sent < LOST_AFTER:
                if window_gone is None and gone(d, w.id):
                    window_gone = time.monotonic() - sent
                if proc.poll() is not None:
                    ended = time.monotonic() - sent
                    window_gone = window_gone if window_gone is not None else ended
                    break
                time.sleep(0.002)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            reader.join()
            read = seen["seen"] - sent if "seen" in seen else None
            return read, window_gone, ended
        finally:
            end_run(proc, reader, d)


def summary(label, values, runs):
    answered = [v * 1000 for v in values if v is not None]
    lost = runs - len(answered)
    if not answered:
        return f"{label}: none of {runs} answered within {LOST_AFTER:.0f} s"
    return (f"{label}: median {statistics.median(answered):.0f} ms, worst {max(answered):.0f} ms"
            + (f", {lost} of {runs} lost (no answer within {LOST_AFTER:.0f} s)" if lost else ""))


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-run/apps/desktop/desktop"
    midi = sys.argv[2] if len(sys.argv) > 2 else "assets/demo.mid"
    runs = 1 if os.environ.get("NIVRA_BENCH_SMOKE") else int(sys.argv[3]) if len(sys.argv) > 3 else 20
    print(f"close request as soon as the window is on screen, {runs} runs")
    print(f"before: {state()}")
    results = [once(binary, midi) for _ in range(runs)]
    print(summary("request read", [r[0] for r in results], runs))
    print(summary("window gone", [r[1] for r in results], runs))
    print(summary("process ended", [r[2] for r in results], runs))
    print(f"after: {state()}")


if __name__ == "__main__":
    main()
