"""Runs the real program on the X server of the test (e2e/xvfb.sh) and watches
its log; every wait is for a log line or a window property, never a fixed sleep.
A wait's limit only bounds how long a failing test takes: it is generous, as
the tests run side by side, on software GL, on machines that may be busy.

Every fixture, constant and helper that more than one test file uses lives
here, so that no test file imports another: the program's runs and its
processes, shares that stop answering, the export tests' short piece and what
an export leaves, the signal watcher, a frozen file system, the window's pixels."""
import contextlib
import ctypes
import errno
import fcntl
import json
import math
import os
import queue
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

import mido
from Xlib import X, display

BINARY = os.environ["NIVRA_DESKTOP"]
WAIT = 120.0  # seconds: the default limit of every wait below
# A window statistics line with frames drawn in its second: one a second of
# the program's own clock, so two of them say that the window draws on.
DRAWN = r"frames: [1-9]\d* in "
# Options of a FUSE share that caches no attributes or names in the kernel:
# every look at it asks its daemon, from the moment it stops.
UNCACHED = ("-o", "attr_timeout=0,entry_timeout=0")
SOURCE = os.environ["NIVRA_SOURCE_DIR"]
WM_DELETE = os.path.join(SOURCE, "tools", "wm_delete.py")
ENCODER_STUB = os.path.join(os.path.dirname(__file__), "encoder_stub.py")


class Home:
    """A temporary HOME and XDG_CONFIG_HOME for one run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="nivra-e2e-")
        self.config = os.path.join(self.root, "config")
        self.folder = os.path.join(self.config, "nivra")
        os.makedirs(self.config)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def settings(self):
        with open(os.path.join(self.folder, "settings.toml"), encoding="utf-8") as f:
            return f.read()

    def events(self):
        with open(os.path.join(self.folder, "events.jsonl"), encoding="utf-8") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


@contextlib.contextmanager
def x_server(*flags):
    """An X server of the test's own started with `flags`: yields its display
    (":N") and its process, which the test may kill; gone afterwards. Without
    -noreset it resets when its last client leaves (with -terminate it ends then)."""
    ready, tell = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(tell), *flags, "-nolisten", "tcp", "-screen", "0",
                             "1280x720x24"], pass_fds=(tell,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(tell)
    try:
        with os.fdopen(ready) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise AssertionError("the X server of the test reported no display")
        yield ":" + number, xvfb
    finally:
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()


def own_x_server():
    """An X server of the test's own, for a test that takes it away."""
    return x_server("-noreset")

# The process name of the program's helper processes, which make its calls on
# the output's storage. Each is detached from the program at once (never its
# child), so one that has ended comes to a subreaper to be reaped, its work done.
HELPER = "nivra-storage"
# The process name of what holds a video for the program (its own program,
# built beside it): it ends once it is let go of, or with the last helper that
# works on the video.
HOLDER = "nivra-hold"


# What a read of a file under /proc/PID/task/TID meets once that thread or
# its process has gone since it was listed: the entry missing, or a file
# opened a moment before that answers ESRCH.
GONE = (FileNotFoundError, ProcessLookupError)


def name_and_state(pid):
    """The process name of process `pid` and its state letter (Z once it has
    ended, not reaped yet); None when there is no such process."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        with open(f"/proc/{pid}/stat") as f:
            return name, f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def ended_helper(pid, within=10.0):
    """Whether process `pid` is one of the program's helpers that has ended,
    or ends `within` seconds (one that holds a video ends as the program does,
    a moment after it)."""
    deadline = time.monotonic() + within
    while True:
        seen = name_and_state(pid)
        if seen is None or seen[0] not in (HELPER, HOLDER):
            return False
        if seen[1] in ("Z", "X"):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def listed_children(pid="self"):
    """The process ids of the children of process `pid`, running or not yet
    reaped: each thread lists the ones it started."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
        except GONE:  # a thread that has ended since
            continue
    return found


def children(pid="self"):
    """The process ids of the children of process `pid`, running or not yet
    reaped: each thread lists the ones it started. For this process (a
    subreaper), the program's helpers that have ended come here: they are
    reaped, not listed."""
    found = listed_children(pid)
    if pid == "self":
        for helper in [child for child in found if ended_helper(child)]:
            os.waitpid(helper, 0)
            found.remove(helper)
    return found


def helpers_at_work(names=(HELPER, HOLDER)):
    """The program's helpers and holders (or those named `names`) that still
    run, for a test that is the subreaper of what the program leaves
    (setUpModule): each comes to it as soon as it is made. Those
    that have ended are reaped. What they leave on the output's storage is
    judged once none is at work: a helper may be in the middle of its steps,
    where a file system shows a state between two, and a holder's close of the
    video is what lets a share remove it."""
    running = []
    for pid in listed_children():
        seen = name_and_state(pid)
        if seen and seen[0] in names:
            if seen[1] in ("Z", "X"):
                os.waitpid(pid, 0)
            else:
                running.append(pid)
    return running


def helpers_done(case, r, timeout=WAIT):
    """Waits until no helper or holder of the program's (run `r`) is at work."""
    deadline = time.monotonic() + timeout
    while helpers_at_work():
        case.assertLess(time.monotonic(), deadline, "the program's helpers still work; the log:\n" + r.log())
        time.sleep(0.05)


def stopped(pid):
    """Whether every thread of process `pid` is stopped by a signal (state T)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
        except GONE:  # a thread that has ended since
            continue
    return True


class Stoppable:
    """A process of this one's (a subprocess.Popen, started with
    start_new_session=True) that a test stops and continues. A session of its
    own: ctest runs every test in its own process group, where a signal to the
    group would stop or continue it behind the test's back. A pidfd taken as
    it starts names it: once it has ended and been reaped (reap_children reaps
    every child), its pid may pass to another process within minutes on a busy
    machine, which a continue by pid would reach. `resume` continues it only
    after a stop of this one's, and sends nothing once it has ended."""

    def __init__(self, process):
        self.process = process
        self._fd = os.pidfd_open(process.pid)  # before anything can reap it
        self._stopped = False

    def stop(self):
        """SIGSTOP; returns once every thread of it has stopped, so that no
        call made later is answered."""
        signal.pidfd_send_signal(self._fd, signal.SIGSTOP)
        self._stopped = True
        deadline = time.monotonic() + WAIT
        while not stopped(self.process.pid):
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.process.pid} did not stop")
            time.sleep(0.001)

    def resume(self):
        if self._stopped:
            self._stopped = False
            with contextlib.suppress(ProcessLookupError):  # it has ended, and was reaped
                signal.pidfd_send_signal(self._fd, signal.SIGCONT)

    def close(self):
        """Resumes it and lets go of its pidfd; once only."""
        if self._fd >= 0:
            self.resume()
            os.close(self._fd)
            self._fd = -1


def sleeps_in(pid, calls, states="SD"):
    """Whether a thread of process `pid` sleeps (in one of `states`) in a
    kernel function whose name starts with one of `calls` (its wchan): where a
    storage that does not answer holds it, told apart from the moments a busy
    machine makes any process wait (a page read back in)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except GONE:
        return False
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in states:
                    continue
            with open(f"/proc/{pid}/task/{task}/wchan") as f:
                if f.read().startswith(calls):
                    return True
        except (*GONE, IndexError):
            continue
    return False


def waits_for_fuse(pid):
    """Whether a thread of process `pid` waits for a FUSE file system's daemon
    to answer a call (a close's flush among them)."""
    return sleeps_in(pid, ("request_wait_answer", "fuse_"))


def wait_unheld(case, r, pattern, held, storage, timeout=WAIT):
    """r.wait_for(pattern), failing as soon as `held(pid)` says that a thread
    of the program waits for `storage` (one that does not answer): only a
    helper process of its own may."""
    deadline = time.monotonic() + timeout
    while True:
        case.assertFalse(held(r.proc.pid), f"a thread of the program waits for {storage}; the log:\n" + r.log())
        try:
            return r.wait_for(pattern, timeout=0.2)
        except AssertionError:
            case.assertIsNone(r.proc.poll(), f"the program ended without {pattern!r}; the log:\n" + r.log())
            case.assertLess(time.monotonic(), deadline, f"no line matching {pattern!r}; the log:\n" + r.log())


# Where Debian's openssh-sftp-server, and other systems, put the SFTP server program.
SFTP_SERVERS = ("/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server", "/usr/libexec/sftp-server",
                "/usr/lib/ssh/sftp-server")


class FuseShare:
    """A FUSE mount at `folder` of a folder of its own, `source`, that stands
    for a share: `stop` and `resume` stop and continue what answers its calls
    (a share whose server has gone, and comes back), `remove` unmounts it
    whatever its state. Its processes are this one's children (reap_children
    would take them), each in a session of its own (Stoppable). Needs root and
    /dev/fuse; skipped otherwise, or where the mount fails (saying why)."""

    def __init__(self, *programs):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a FUSE mount needs root here")
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("no /dev/fuse")
        for program in programs:
            if not shutil.which(program):
                raise unittest.SkipTest(f"{program} is missing")
        self.root = tempfile.mkdtemp(prefix="nivra-share-")
        self.source = os.path.join(self.root, "source")
        self.folder = os.path.join(self.root, "mount")
        os.mkdir(self.source)
        os.mkdir(self.folder)
        self._errors = open(os.path.join(self.root, "errors"), "w+")
        self._processes = []

    def _start(self, command, **streams):
        """`command` started as one of the share's processes, in a session of its own."""
        process = subprocess.Popen(command, start_new_session=True, **streams)
        self._processes.append(Stoppable(process))
        return process

    def _held(self, process):
        return next(held for held in self._processes if held.process is process)

    def _mounted_by(self, daemon):
        """Waits until `daemon` (in the foreground) has mounted the share."""
        self.daemon = daemon
        deadline = time.monotonic() + WAIT
        while os.stat(self.folder).st_dev == os.stat(self.root).st_dev:
            if daemon.poll() is not None or time.monotonic() > deadline:
                self._errors.seek(0)
                error = self._errors.read().strip()
                self.remove()
                raise unittest.SkipTest(f"cannot mount {os.path.basename(daemon.args[0])} here: {error}")
            time.sleep(0.01)

    def _stop(self, process):
        """Stops `process`, one of the share's; returns once it has stopped."""
        self._held(process).stop()

    def resume(self):
        for held in self._processes:
            held.resume()

    def remove(self):
        """Resumes and unmounts it (lazily while a process still holds it); once only."""
        if not os.path.isdir(self.root):
            return
        self.resume()
        for unmount in (["fusermount3", "-u", self.folder], ["umount", self.folder], ["umount", "-l", self.folder]):
            if shutil.which(unmount[0]) and subprocess.run(unmount, stdout=subprocess.DEVNULL,
                                                           stderr=subprocess.DEVNULL).returncode == 0:
                break
        for held in self._processes:
            try:
                held.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                held.process.kill()
                held.process.wait()
            held.close()
        self._errors.close()
        shutil.rmtree(self.root, ignore_errors=True)


class Share(FuseShare):
    """A bindfs mount with `options` (shown modes or owners of its own, chmod
    ignored or refused), stopped by stopping bindfs. A stopped bindfs holds
    every call on the share but a close: it answers the first flush with
    ENOSYS, after which the kernel sends none on that mount. Where a close
    must be shown not to wait, SftpShare."""

    def __init__(self, *options):
        super().__init__("bindfs")
        self._mounted_by(self._start(["bindfs", "-f", *options, self.source, self.folder],
                                     stdout=subprocess.DEVNULL, stderr=self._errors))

    def stop(self):
        self._stop(self.daemon)


class SftpShare(FuseShare):
    """An sshfs mount served by the SFTP server program of openssh-sftp-server
    through a pair of pipes (sshfs's passive mode: no ssh, no keys).

    `stop` stops the server, as when a share's server has gone: sshfs answers
    what it can itself (a write it buffers, names it has cached) and the rest
    waits, among them a close through a descriptor whose writes are not
    answered yet; a close through one without writes of its own returns at
    once. `hang` stops sshfs itself, as a FUSE daemon that hangs: every call
    waits, every close too (sshfs answers the flush a close sends, where
    bindfs refuses it)."""

    def __init__(self):
        super().__init__("sshfs")
        program = next((p for p in SFTP_SERVERS if os.access(p, os.X_OK)), None)
        if program is None:
            self.remove()
            raise unittest.SkipTest("no SFTP server program (openssh-sftp-server)")
        server = self._start([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._errors)
        daemon = self._start(["sshfs", "-f", "-o", "passive", f"localhost:{self.source}", self.folder],
                             stdin=server.stdout, stdout=server.stdin, stderr=self._errors)
        server.stdin.close()
        server.stdout.close()
        self.server = server
        self._mounted_by(daemon)

    def stop(self):
        self._stop(self.server)

    def hang(self):
        self._stop(self.daemon)


class Run:
    """One run of the program with its standard error collected line by line;
    in a session of its own with `session` (a run the test stops: Stoppable)."""

    def __init__(self, home, args=(), env=None, display_env=True, binary=BINARY, session=False):
        e = {k: v for k, v in os.environ.items() if not k.startswith("TARVO_") and k != "MIDI_FILE"}
        e.update({"HOME": home.root, "XDG_CONFIG_HOME": home.config, "SDL_AUDIODRIVER": "dummy",
                  "MESA_GL_VERSION_OVERRIDE": "3.3", "SPDLOG_LEVEL": "info"})
        if not display_env:
            e.pop("DISPLAY", None)
        e.update(env or {})
        self.lines = []
        self._new = queue.Queue()
        self.proc = subprocess.Popen([binary, *args], env=e, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=session)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._seen = 0

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            self._new.put(line)
        self._new.put(None)

    def wait_for(self, pattern, timeout=WAIT):
        """The first match of `pattern` in a line not yet consumed by an earlier wait."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            while self._seen < len(self.lines):
                line = self.lines[self._seen]
                self._seen += 1
                m = rx.search(line)
                if m:
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r}; log:\n" + "\n".join(self.lines))
            try:
                if self._new.get(timeout=left) is None and self._seen >= len(self.lines):
                    raise AssertionError(f"program ended without {pattern!r}; log:\n" + "\n".join(self.lines))
            except queue.Empty:
                pass

    def skip_seen(self):
        """Later waits look only at lines read after this call."""
        self._seen = len(self.lines)

    def log(self):
        return "\n".join(self.lines)

    def finish(self, timeout=WAIT):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {timeout} s; log:\n" + self.log()) from None
        self._reader.join(timeout=5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    # -- the window

    def window(self, timeout=WAIT):
        """The program's top-level window, found by its _NET_WM_PID."""
        d = display.Display()
        pid_atom = d.intern_atom("_NET_WM_PID")
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                for w in d.screen().root.query_tree().children:
                    prop = w.get_full_property(pid_atom, X.AnyPropertyType)
                    if prop and prop.value[0] == self.proc.pid:
                        attrs = w.get_attributes()
                        if attrs.map_state == X.IsViewable:
                            return w.id
                time.sleep(0.05)
        finally:
            d.close()
        raise AssertionError("no window for the program")

    def title(self, wid):
        d = display.Display()
        try:
            w = d.create_resource_object("window", wid)
            prop = w.get_full_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
            return prop.value.decode("utf-8") if prop else None
        finally:
            d.close()

    def grab(self, wid):
        """(width, height, bytes) of the window's pixels, BGRX rows top first."""
        d = display.Display()
        try:
            w = d.create_resource_object("window", wid)
            g = w.get_geometry()
            img = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
            return g.width, g.height, img.data
        finally:
            d.close()

    def keys(self, wid, *keys):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True)
        subprocess.run(["xdotool", "key", *keys], check=True)

    def close_window(self, wid):
        subprocess.run(["/usr/bin/python3", WM_DELETE, str(wid)], check=True)

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)


# What every test file shares: the usage text, a small MIDI file, a test case
# with its own home folder and runs that are killed at its end.

USAGE = ("Usage: desktop [FILE.mid] [--export OUT.mp4 [--size 1080p|4k] [--audio FILE.wav|mp3 "
         "[--audio-offset SECONDS]]] [--theme PRESET.toml|ID] [--soundfont FONT.sf2]")


def small_midi(path, notes=((60, 0.0, 4.0), (64, 0.5, 4.0), (67, 1.0, 4.0)), channel=0):
    """A format 0 file at 120 bpm (480 ticks a quarter: 960 ticks a second)."""
    events = []
    for key, start, end in notes:
        events.append((int(start * 960), mido.Message("note_on", note=key, velocity=100, channel=channel)))
        events.append((int(end * 960), mido.Message("note_off", note=key, velocity=0, channel=channel)))
    events.sort(key=lambda e: e[0])
    mid = mido.MidiFile(type=0, ticks_per_beat=480)
    track = mido.MidiTrack()
    track.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    now = 0
    for tick, msg in events:
        track.append(msg.copy(time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=0))
    mid.tracks.append(track)
    mid.save(path)
    return path


class Case(unittest.TestCase):
    LOG_TAIL = 80  # lines of each run's log shown when a test fails

    def run(self, result=None):
        # A failed test shows the end of every program run's log, whatever its
        # assertion said: under load a failure may have no other trace.
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        super().run(result)
        if len(result.failures) + len(result.errors) > before:
            for i, r in enumerate(self.runs):
                status = r.proc.poll()
                print(f"--- {self.id()}: run {i + 1} of {len(self.runs)} ({' '.join(r.proc.args[1:]) or 'no arguments'}"
                      f"; exit status {status}), its log's last {self.LOG_TAIL} lines:", file=sys.stderr)
                print("\n".join(r.lines[-self.LOG_TAIL:]), file=sys.stderr)
        return result

    def setUp(self):
        self.home = Home()
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            r.kill()
        self.home.cleanup()

    def run_program(self, *args, env=None, display_env=True, binary=BINARY, session=False):
        r = Run(self.home, args, env, display_env, binary, session)
        self.runs.append(r)
        return r

    def encoder_stub(self):
        """The stand-in encoder (encoder_stub.py) as a program for FFMPEG, and the folder it records into (STUB_DIR)."""
        folder = self.home.path("stub")
        os.mkdir(folder)
        program = self.home.path("ffmpeg-stub")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/python3 {ENCODER_STUB} \"$@\"\n")
        os.chmod(program, 0o755)
        return program, folder

    def refused_inputs(self, cap="512 MiB"):
        """One of each kind of input the program must refuse without blocking."""
        fifo = self.home.path("pipe.mid")
        os.mkfifo(fifo)
        folder = self.home.path("folder.mid")
        os.mkdir(folder)
        sparse = self.home.path("huge.mid")
        with open(sparse, "wb") as f:
            f.write(b"MThd")  # a MIDI header: only its size refuses it
            f.truncate((512 << 20) + 1)
        return [(fifo, "not a regular file \\(a FIFO\\)"), ("/dev/zero", "not a regular file \\(a character device\\)"),
                (folder, "is a directory"), (sparse, f"larger than the {cap} limit")]


# What the export tests share: the short piece and its look, the stand-in's
# video, what an export leaves beside its output, and the subreaper that
# what the program leaves running comes to.

# A one-sample sine SoundFont ("Sine Test"): quick to load and render.
SINE = os.path.join(SOURCE, "fuzz", "seeds", "fuzz_sf2_info", "sine.sf2")
# A short look: 0.5 s fall time, a background with three distinct channels and
# nothing drawn over it away from the notes and the keyboard.
THEME = """
[framing]
fall_seconds = 0.5
[colors]
background = [0.2, 0.4, 0.6, 1.0]
[ambient]
in_export = false
lane_lines = 0.0
"""
# Notes end at 0.5 s: (0.5 + 1 + 0.5) x 60 frames.
FRAMES = 120
FAST = {"TARVO_BLOOM": "off", "TARVO_PARTICLES": "off"}


def setUpModule():
    # What the program leaves running when it ends comes to this process instead
    # of to init, so a test sees it among its own children.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def probe(path):
    """Each stream of a video as ffprobe reads it (frames counted)."""
    cmd = ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
           "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,duration", "-of", "json", path]
    return json.loads(subprocess.run(cmd, check=True, capture_output=True).stdout)["streams"]


def write_wav(path, seconds, rate=48000, tone=True):
    """A mono WAV: a quiet tone in 16 bits, or silence in 8 (small for its length)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2 if tone else 1)
        w.setframerate(rate)
        if tone:
            w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.05))) for i in range(rate * seconds)))
        else:
            w.writeframes(b"\x80" * (rate * seconds))
    return path


def box(kind, body):
    """An MP4 box: its size, its type, its body."""
    return struct.pack(">I", 8 + len(body)) + kind + body


# What the stand-in encoder writes at a normal end (encoder_stub.py).
STUB_VIDEO = box(b"ftyp", b"isom") + box(b"moov", b"") + box(b"mdat", b"stub video")


EARLIER = b"the user's earlier video\x00\xff"


def earlier_file(out):
    """A file at the output before the export, which only a video the encoder
    ended well may replace."""
    with open(out, "wb") as f:
        f.write(EARLIER)
    return out


def partials(out):
    """Videos under a temporary name in private folders beside `out` (and any
    such folder, or file, left there). What goes between the listing and the
    look into it (a helper of the program's may be removing it) is gone."""
    folder, name = os.path.split(out)
    found = []
    for n in os.listdir(folder):
        if n.startswith(name + ".") and (n.endswith(".tmp") or n.endswith(".tmp.mp4")):
            path = os.path.join(folder, n)
            try:
                inside = os.listdir(path) if stat.S_ISDIR(os.lstat(path).st_mode) else []
            except FileNotFoundError:
                continue
            found += [os.path.join(n, i) for i in inside] or [n]
    return found


def assert_untouched(case, out, r):
    """The earlier file is there byte for byte, and nothing of the export's beside it."""
    with open(out, "rb") as f:
        case.assertEqual(f.read(), EARLIER, "the earlier file changed; the log:\n" + r.log())
    case.assertEqual(partials(out), [], "a partial video stays beside the output; the log:\n" + r.log())


def lockable(path, kind=fcntl.F_WRLCK, start=0, length=0):
    """Whether a clean-up could take the file at `path` now: an open-file-
    description lock of `kind` on `length` bytes from `start` (0: to the end)
    is granted (and let go of at once)."""
    fd = os.open(path, os.O_RDONLY if kind == fcntl.F_RDLCK else os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hh4xqqi4x", kind, os.SEEK_SET, start, length, 0))
        return True
    except OSError as e:
        if e.errno not in (errno.EAGAIN, errno.EACCES):
            raise
        return False
    finally:
        os.close(fd)


def private_folder(out, r):
    """The private folder beside `out` that the export of run `r` writes its video in."""
    folder, name = os.path.split(out)
    found = [n for n in os.listdir(folder) if re.fullmatch(rf"{re.escape(name)}\.{r.proc.pid}-[0-9a-f]{{8}}\.tmp", n)]
    assert len(found) == 1, found
    return os.path.join(folder, found[0])


def reap_children(running_only=False):
    """Kills and reaps every child of this process (none is left between runs);
    returns what they were, ended or not (a zombie is listed until reaped), or
    with `running_only` those that still ran (an encoder left to this process
    when its wrapper ended has ended, not reaped yet, once its work is done).
    A helper of the program's that has ended is not listed (see children)."""
    found = []
    for pid in children():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{pid}/stat") as f:
                ended = f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except OSError:
            command, ended = "", True
        if not (running_only and ended):
            found.append(f"{pid}: {command}")
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
    return found


class ShortPiece(Case):
    """Tests of exports of a short piece (FRAMES frames with THEME) through the
    stand-in encoder: `midi`, `theme`, `stub` and `stub_dir`."""

    def setUp(self):
        super().setUp()
        self.midi = small_midi(self.home.path("a.mid"), notes=((60, 0.0, 0.5), (64, 0.25, 0.5)))
        self.theme = self.home.path("short.toml")
        with open(self.theme, "w") as f:
            f.write(THEME)
        self.stub, self.stub_dir = self.encoder_stub()


# The program's signal watcher.

# How long after a first request a signal still counts as part of it
# (SignalWatch::kGrace).
GRACE = 0.5
# The system calls the watcher waits in, by machine: poll and ppoll, and
# restart_syscall, which a poll interrupted (by a signal the program does not
# watch) goes on in.
POLL_CALLS = {"x86_64": (7, 271, 219), "aarch64": (73, 128)}

# A stand-in encoder that takes every frame until its input ends (noting that
# it took one in STUB_DIR/reading), then holds the program's finish until
# STUB_DIR/go exists, and writes a whole MP4 (STUB_VIDEO). It spins
# rather than sleeps: it counts as at work, so the exit's idle limit leaves it
# be however long the test takes; only the program's limit on an encoder's end
# (120 s from the end of its input, as long as any wait of these tests) bounds it.
HOLDING_ENCODER = f"""#!/usr/bin/python3
import os, sys
out_dir = os.environ["STUB_DIR"]
if sys.stdin.buffer.read(1 << 20):
    open(os.path.join(out_dir, "reading"), "w").close()
    while sys.stdin.buffer.read(1 << 20):
        pass
while not os.path.exists(os.path.join(out_dir, "go")):
    pass
output = sys.argv[-1]
with open(output[len("file:"):] if output.startswith("file:") else output, "wb") as f:
    f.write({STUB_VIDEO!r})
"""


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
        except GONE:
            continue
        return bool(call) and call[0].isdigit() and int(call[0]) in POLL_CALLS[os.uname().machine]
    return False


def wait_until_the_watcher_waits(case, r):
    """Until the signal watcher of run `r` waits for a signal: it has taken
    those sent, and the grace of a request it took has begun."""
    deadline = time.monotonic() + WAIT
    while not watcher_waits(r.proc.pid):
        case.assertLess(time.monotonic(), deadline, "the watcher never waited again; the log:\n" + r.log())
        time.sleep(0.001)


# Storage that stops answering: a file system of the test's own, frozen.

# How long an end at once may take: the children's reaping (at most 1 s) and
# the deletions (at most 1 s), plus what a busy machine adds. A run that waits
# for the storage takes as long as it stays frozen: for ever.
ENDS_WITHIN = 20.0
# How long a watchdog leaves the file system frozen should this process die.
WATCHDOG = 600


def run_quietly(*cmd):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


class FrozenStorage:
    """An ext4 file system on a loop device, mounted at `folder`, that the test
    freezes and thaws; `remove` thaws and unmounts it whatever its state."""

    def __init__(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("freezing a file system needs root")
        for tool in ("mkfs.ext4", "mount", "umount", "fsfreeze"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing")
        self.root = tempfile.mkdtemp(prefix="nivra-frozen-")
        self.image = os.path.join(self.root, "image")
        self.folder = os.path.join(self.root, "mount")
        self.watchdog = None
        os.mkdir(self.folder)
        with open(self.image, "wb") as f:
            f.truncate(256 << 20)
        made = run_quietly("mkfs.ext4", "-q", "-F", self.image)
        if made.returncode != 0:
            shutil.rmtree(self.root)
            raise unittest.SkipTest(f"mkfs.ext4 failed: {made.stderr.strip()}")
        mounted = run_quietly("mount", "-o", "loop", self.image, self.folder)
        if mounted.returncode != 0:
            shutil.rmtree(self.root)
            raise unittest.SkipTest(f"cannot loop-mount a file system here: {mounted.stderr.strip()}")
        # Should this process be killed before its clean-up, the file system is
        # thawed and unmounted all the same, later.
        self.watchdog = subprocess.Popen(
            ["sh", "-c", f'sleep {WATCHDOG}; fsfreeze -u "$1"; umount -l "$1"', "watchdog", self.folder],
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def freeze(self):
        frozen = run_quietly("fsfreeze", "-f", self.folder)
        if frozen.returncode != 0:
            raise unittest.SkipTest(f"cannot freeze the file system: {frozen.stderr.strip()}")

    def thaw(self):
        run_quietly("fsfreeze", "-u", self.folder)  # refused when it is not frozen

    def remove(self):
        """Thaws and unmounts it (lazily while a process still holds it); once only."""
        if not os.path.isdir(self.root):
            return
        self.thaw()
        if run_quietly("umount", self.folder).returncode != 0:
            run_quietly("umount", "-l", self.folder)  # still held by a process: detached now, gone with it
        if self.watchdog:
            self.watchdog.kill()
            self.watchdog.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def blocked_in_kernel(pid):
    """Whether a thread of process `pid` waits for the frozen file system: in
    uninterruptible sleep (state D) where a freeze holds a writer."""
    return sleeps_in(pid, ("percpu_rwsem",), "D")


def writing_encoder(home):
    """The real encoder, told to write each frame as it takes it: no frames
    held back to plan the next ones, every packet flushed to the file at once.
    Its next write then comes with the next frame, however slowly a busy
    machine renders them, where the export's own settings keep tens of frames
    and 32 KiB in its buffers first. Written into the test's home `home`."""
    program = home.path("ffmpeg-writing")
    with open(program, "w") as f:
        f.write(f'#!/bin/bash\nexec {shutil.which("ffmpeg")} "${{@:1:$#-1}}" -tune zerolatency -flush_packets 1 '
                '"${@: -1}"\n')
    os.chmod(program, 0o755)
    return program


def begun_file(case, out, r):
    """The encoder's file beside `out`, once run `r`'s encoder has begun it."""
    r.wait_for(r"export: frame \d+/\d+ ")
    partial = os.path.join(private_folder(out, r), "partial.mp4")
    deadline = time.monotonic() + WAIT
    while os.path.getsize(partial) == 0:
        case.assertLess(time.monotonic(), deadline, "the encoder never began its file; the log:\n" + r.log())
        time.sleep(0.05)
    return partial


class OnFrozenStorage(Case):
    """A case with a FrozenStorage of its own (`storage`), a theme and a long
    piece; no tests of its own."""

    def setUp(self):
        self.storage = FrozenStorage()  # first: a test skipped here has made nothing
        self.addCleanup(self.storage.remove)  # when a later step of the set-up fails
        super().setUp()
        self.theme = self.home.path("short.toml")
        with open(self.theme, "w") as f:
            f.write(THEME)
        # Five minutes, still encoding when the storage stops answering, with
        # notes all along: a still picture would give the encoder so little to
        # write that it would go on for a while before a write of it waits.
        notes = [(48 + (i * 7) % 36, i * 0.1, i * 0.1 + 0.3) for i in range(3000)]
        self.midi = small_midi(self.home.path("long.mid"), notes=notes)

    def tearDown(self):
        # First: a run or a process it left that waits for the storage ends
        # only once it answers (and the watchdog is this process's child, which
        # reap_children would kill).
        self.storage.remove()
        super().tearDown()
        reap_children()


# The window's pixels.

LINE = (42, 46, 58)  # the fill of widgets at rest, the path entry's among them
CARD = (28, 31, 39)  # the fill of cards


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


def column_runs(img, w, x, y0, y1, colour, least):
    """(top, bottom) of each run of at least `least` rows of `colour` along column x."""
    out, start = [], None
    for y in range(y0, y1 + 1):
        inside = y < y1 and pixel(img, w, x, y) == colour
        if inside and start is None:
            start = y
        elif not inside and start is not None:
            if y - start >= least:
                out.append((start, y - 1))
            start = None
    return out
