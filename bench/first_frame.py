#!/usr/bin/python3
"""Time from process start until the first frame is on screen, measured from
outside: the program is started on a file and the window's pixels are polled
until the bottom rows (the keyboard) are no longer black.

Run under an X server, e.g.:
  xvfb-run -a -s '-screen 0 1280x720x24' /usr/bin/python3 bench/first_frame.py build-run/apps/desktop/desktop assets/demo.mid
NIVRA_BENCH_SMOKE=1 makes it a single run.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display


def end_run(proc, reader, d):
    """What a measured run leaves: the program killed if it still runs, the
    thread reading its log joined, the display closed."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    reader.join()
    d.close()


def find_window(d, pid):
    atom = d.intern_atom("_NET_WM_PID")
    for w in d.screen().root.query_tree().children:
        prop = w.get_full_property(atom, X.AnyPropertyType)
        if prop and prop.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
            return w
    return None


def lit(w):
    g = w.get_geometry()
    y = g.height - max(2, g.height // 20)  # inside the keyboard
    img = w.get_image(0, y, g.width, 1, X.ZPixmap, 0xFFFFFFFF).data
    return any(img[i] or img[i + 1] or img[i + 2] for i in range(0, len(img), 4))


def once(binary, midi):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, SDL_AUDIODRIVER="dummy",
                   MESA_GL_VERSION_OVERRIDE="3.3", SPDLOG_LEVEL="warn")
        d = display.Display()
        start = time.monotonic()
        proc = subprocess.Popen([binary, midi], env=env, stderr=subprocess.DEVNULL)
        try:
            w = None
            while True:
                if proc.poll() is not None:
                    raise SystemExit("the program ended before its first frame")
                if w is None:
                    w = find_window(d, proc.pid)
                if w is not None and lit(w):
                    return time.monotonic() - start
                time.sleep(0.002)
        finally:
            proc.terminate()
            proc.wait()
            d.close()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-run/apps/desktop/desktop"
    midi = sys.argv[2] if len(sys.argv) > 2 else "assets/demo.mid"
    runs = 1 if os.environ.get("NIVRA_BENCH_SMOKE") else 10
    times = [once(binary, midi) for _ in range(runs)]
    ms = [t * 1000 for t in times]
    print(f"first frame: median {statistics.median(ms):.1f} ms, min {min(ms):.1f} ms, max {max(ms):.1f} ms "
          f"over {runs} runs")


if __name__ == "__main__":
    main()
