#!/usr/bin/python3
"""End-to-end tests of the video export from the command line: the real
encoder checked with ffprobe, and a stand-in encoder that records what it was
given and misbehaves on request."""
import fcntl
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (BINARY, EARLIER, FAST, FRAMES, GONE, SINE, STUB_VIDEO, WAIT, ShortPiece,  # noqa: E402,F401
                     assert_untouched, children, earlier_file, lockable, partials, private_folder, probe, reap_children,
                     setUpModule, small_midi, write_wav)

WIDTH, HEIGHT = 1920, 1080
# The window statistics line, once a second: window frames drawn in that second.
FRAMES_LINE = r"frames: (\d+) in "


def hold(path):
    """Takes a write lock on the file at `path` as a live run elsewhere holds
    its files (an open file description lock, the program's own kind), for as
    long as the descriptor returned stays open."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hh4xqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    return fd


def dying(pid):
    """Whether process `pid` has ended or is ending: gone, a zombie, exiting,
    or with SIGKILL pending."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
    except GONE:
        return True
    exiting = int(fields[6]) & 0x4  # PF_EXITING in the flags
    pending = int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)
    return fields[0] in ("Z", "X") or bool(exiting) or bool(pending & (1 << (signal.SIGKILL - 1)))


class Export(ShortPiece):

    def export(self, out, *extra, env=None, stub=True, sine=True):
        """With the stand-in encoder unless `stub` is false; the sound from the
        sine SoundFont unless `sine` is false (then the program chooses)."""
        e = dict(FAST)
        if stub:
            e.update({"FFMPEG": self.stub, "STUB_DIR": self.stub_dir})
        e.update(env or {})
        font = ["--soundfont", SINE] if sine else []
        return self.run_program(self.midi, "--theme", self.theme, "--export", out, *font, *extra, env=e)

    def stub_record(self, name):
        with open(os.path.join(self.stub_dir, name)) as f:
            return json.load(f)

    def tearDown(self):
        super().tearDown()
        reap_children()

    def assert_nothing_left(self, r):
        """Once the program has ended: no process it started is left, running or
        unreaped (either would now be a child of this subreaper)."""
        self.assertEqual(reap_children(), [], "left behind by the program; its log:\n" + r.log())

    def wait_for_stub(self, name, what):
        """A file the stand-in writes when something has happened to it."""
        path = os.path.join(self.stub_dir, name)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, f"the encoder never {what}")
            time.sleep(0.05)

    def wait_for_encoder(self):
        """The stand-in's pid file: it has started."""
        self.wait_for_stub("pid", "started")

    def end_within(self, r, end, seconds):
        """Closes the window, sends one SIGTERM, or (end None) lets the run go
        on; its exit status once it has ended, which must be within `seconds`.
        How soon a run ends on a busy machine is no verdict: `seconds` only
        stops a run that hangs, and the program's lines name the limit that
        ended it."""
        if end == "close":
            r.close_window(r.window())
        elif end == "SIGTERM":
            r.terminate()
        return r.finish(timeout=seconds)

    def assert_no_wav(self, wav, r):
        self.assertFalse(os.path.exists(wav), "the temporary WAV stays behind; the log:\n" + r.log())


    def gated_stub(self):
        """The stand-in encoder held before it starts until release_stub: it
        notes "waiting" in STUB_DIR and waits for "go" there. Meanwhile the
        export has made its files and the encoder has opened none."""
        program = self.home.path("ffmpeg-gated")
        with open(program, "w") as f:
            f.write('#!/bin/sh\n: > "$STUB_DIR/waiting"\n'
                    'while [ ! -e "$STUB_DIR/go" ]; do sleep 0.05; done\n'
                    f'exec "{self.stub}" "$@"\n')
        os.chmod(program, 0o755)
        return program

    def release_stub(self):
        with open(os.path.join(self.stub_dir, "go"), "w"):
            pass

    def stub_read(self):
        path = os.path.join(self.stub_dir, "read")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return int(f.read() or 0)

    def test_frames_reach_the_encoder_as_bgra_rows_top_first(self):
        out = self.home.path("out.mp4")
        # The scratch folder holds the WAV of a run that has ended.
        tmp = self.home.path("tmp")
        os.mkdir(tmp)
        stale = os.path.join(tmp, "nivra-export-999999999-0.wav")
        with open(stale, "wb") as f:
            f.write(b"RIFF")
        earlier_file(out)
        r = self.export(out, env={"STUB_KEEP": "0", "TMPDIR": tmp})
        r.wait_for(rf"export: deleted {stale}, which no run holds any more")
        self.assertFalse(os.path.exists(stale))
        m = r.wait_for(r"export: rendering your SoundFont sine\.sf2 from .*sine\.sf2 into (\S+) at 48000 Hz, "
                       r"frame 0 is sample 0 at -0\.50 s")
        wav = m.group(1)
        self.assertEqual(wav, os.path.join(tmp, f"nivra-export-{r.proc.pid}-0.wav"))
        r.wait_for(r"export: 1920x1080 at 60 fps, 120 frames \(2\.00 s from -0\.50 s\), ffmpeg ")
        r.wait_for(r'export: sound rendered from "Sine Test" in \d+\.\d\d s, 2\.00 s of audio, peak \d\.\d{3}$')
        r.wait_for(r"export: wrote .*out\.mp4 \(120 frames handed to the encoder, 0\.0 MB\)")
        self.assertEqual(r.finish(), 0, r.log())
        self.assertFalse(os.path.exists(wav), "the temporary WAV stays behind")
        # The encoder wrote beside the output; the whole video then took the earlier file's place.
        with open(out, "rb") as f, open(os.path.join(self.stub_dir, "video"), "rb") as wrote:
            self.assertEqual(f.read(), wrote.read())
        self.assertEqual(partials(out), [])
        # The encoder got the whole rendered sound: 2 s at 48000 Hz in 32-bit float stereo.
        audio = self.stub_record("audio.json")
        self.assertEqual(audio["path"], wav)
        self.assertEqual(bytes.fromhex(audio["head"])[0:4] + bytes.fromhex(audio["head"])[8:12], b"RIFFWAVE")
        self.assertGreaterEqual(audio["size"], 2 * 48000 * 8)
        args = self.stub_record("args.json")
        # Through the private folder's descriptor, which no rename of its name redirects.
        self.assertEqual(args[-1], "file:/proc/self/fd/3/partial.mp4")
        self.assertEqual(args[:-1], [
            "-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
            "-video_size", "1920x1080", "-framerate", "60", "-i", "pipe:0",
            "-i", "file:" + wav, "-map", "0:v:0", "-map", "1:a:0", "-af", "apad", "-c:a", "aac", "-b:a", "192k",
            "-t", "2.000", "-shortest", "-vf",
            "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,"
            "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv",
            "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-movflags", "+faststart",
            "-f", "mp4"])
        hashes = self.stub_record("hashes.json")
        self.assertEqual(len(hashes), FRAMES)
        self.assertGreater(len(set(hashes)), FRAMES // 2, "the notes move from frame to frame")
        with open(os.path.join(self.stub_dir, "frame-0.raw"), "rb") as f:
            frame = f.read()
        self.assertEqual(len(frame), WIDTH * HEIGHT * 4)

        def pixel(x, y):
            return tuple(frame[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 4])
        # The background (0.2, 0.4, 0.6) as blue, green, red, alpha at the top left,
        # far from the falling notes; the keyboard fills the bottom rows.
        for x, y in ((4, 4), (200, 300), (WIDTH - 5, 4)):
            b, g, rr, a = pixel(x, y)
            for got, want in ((b, 153), (g, 102), (rr, 51), (a, 255)):
                self.assertLessEqual(abs(got - want), 2, (x, y, pixel(x, y)))
        bottom = pixel(WIDTH // 2 + 7, HEIGHT - 3)
        self.assertGreater(sum(abs(p - q) for p, q in zip(bottom[:3], (153, 102, 51))), 60, bottom)

    def test_real_encoder_with_an_audio_file(self):
        if not shutil.which("ffprobe"):
            self.fail("ffprobe is missing")
        sound = write_wav(self.home.path("tone.wav"), 1)

        with_audio = self.home.path("with audio.mp4")
        r = self.export(with_audio, "--audio", sound, "--audio-offset", "0.25", stub=False)
        r.wait_for(r"export: audio .*tone\.wav muxed as AAC 192k, its 0\.250 s is MIDI time zero, so it starts "
                   r"0\.250 s into the video and is delayed by silence")
        self.assertEqual(r.finish(), 0, r.log())
        streams = probe(with_audio)
        video = [s for s in streams if s["codec_type"] == "video"][0]
        self.assertEqual((video["codec_name"], video["width"], video["height"], video["r_frame_rate"]),
                         ("h264", WIDTH, HEIGHT, "60/1"))
        self.assertEqual(int(video["nb_read_frames"]), FRAMES)
        audio = [s for s in streams if s["codec_type"] == "audio"]
        self.assertEqual([s["codec_name"] for s in audio], ["aac"])
        # The whole video keeps its length, the sound as long as the picture.
        self.assertAlmostEqual(float(video["duration"]), FRAMES / 60, places=3)
        self.assertAlmostEqual(float(audio[0]["duration"]), FRAMES / 60, delta=0.025)

    def test_real_encoder_with_the_bundled_soundfont_or_no_sound(self):
        if not shutil.which("ffprobe"):
            self.fail("ffprobe is missing")
        # The program finds the default SoundFont below its build folder's ancestors.
        piano = self.home.path("piano.mp4")
        r = self.export(piano, stub=False, sine=False)
        r.wait_for(r"export: rendering the bundled GeneralUser GS grand from \S+GeneralUser-GS\.sf2 into ")
        r.wait_for(r"export: sound rendered from ")
        self.assertEqual(r.finish(), 0, r.log())
        self.assertEqual(sorted(s["codec_type"] for s in probe(piano)), ["audio", "video"])

        # A copy of the program with no SoundFont anywhere near it exports silently.
        alone = self.home.path("alone")
        os.mkdir(alone)
        shutil.copy(BINARY, alone)
        silent = self.home.path("silent.mp4")
        e = dict(FAST)
        r = self.run_program(self.midi, "--theme", self.theme, "--export", silent, env=e,
                             binary=os.path.join(alone, os.path.basename(BINARY)))
        r.wait_for("export: no SoundFont, so the video has no sound")
        self.assertEqual(r.finish(), 0, r.log())
        streams = probe(silent)
        self.assertEqual([s["codec_type"] for s in streams], ["video"])

    def test_a_long_piece_stopped_early_leaves_a_playable_shorter_video(self):
        if not shutil.which("ffprobe"):
            self.fail("ffprobe is missing")
        # Twenty minutes of music and of sound: a stop early on leaves almost all of both unencoded.
        long = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 1.0), (64, 1199.0, 1.0)))
        rate = 16000
        sound = write_wav(self.home.path("long.wav"), 1200, rate=rate, tone=False)
        # The sound ends with the picture, not twenty minutes later, as closely as
        # the encoder can: it is cut at the first AAC frame (1024 samples, 64 ms
        # here) that reaches the picture's end, and it is never shorter than two of
        # them, so it runs past by up to 111 ms after one frame. Measured with the
        # export's own encoder by bench/encoder_tail.cpp over 1 to 60 frames at
        # 16 and 48 kHz: max(2, ceil(picture / AAC frame)) AAC frames each time,
        # busy or not, to the file's millisecond (its movie time scale).
        aac_frame, millisecond = 1024 / rate, 0.001

        def longest_sound(picture):
            return max(2 * aac_frame, picture + aac_frame) + millisecond

        # An encoder behind a wrapper that lets every signal through (the program
        # holds a session's termination signals back from its encoder): this one
        # takes the SIGTERM itself, finishes a whole file and exits 255.
        wrapper = self.home.path("wrapped-ffmpeg")
        with open(wrapper, "w") as f:
            f.write("#!/usr/bin/python3\nimport os, signal, sys\nsignal.pthread_sigmask(signal.SIG_SETMASK, [])\n"
                    f"os.execv({shutil.which('ffmpeg')!r}, ['ffmpeg'] + sys.argv[1:])\n")
        os.chmod(wrapper, 0o755)
        # How each stop comes: the window's close, one SIGTERM, or a logout's
        # (`systemctl stop`, `kill 0`) SIGTERM to the program and its encoder's
        # whole group at once.
        cases = [("close", {}), ("SIGTERM", {}), ("logout", {}), ("logout, encoder unmasked", {"FFMPEG": wrapper})]
        for end, env in cases:
            with self.subTest(end=end):
                out = earlier_file(self.home.path(f"long {end}.mp4"))
                r = self.run_program(long, "--theme", self.theme, "--export", out, "--audio", sound,
                                     env=dict(FAST, **env))
                r.wait_for(r"export: frame \d+/\d+ ")  # encoding for a second at least
                started = time.monotonic()
                stop = end
                if env:
                    # Its signal must find it writing: one that comes while it still opens its
                    # inputs makes it exit at once with nothing written, which fails the export.
                    partial = os.path.join(private_folder(out, r), "partial.mp4")
                    deadline = time.monotonic() + WAIT
                    while os.path.getsize(partial) == 0:
                        self.assertLess(time.monotonic(), deadline, "the encoder never began its file")
                        time.sleep(0.05)
                if end.startswith("logout"):
                    encoders = children(r.proc.pid)  # the encoder is the only child of a command-line export
                    self.assertEqual(len(encoders), 1, r.log())
                    r.proc.send_signal(signal.SIGTERM)
                    os.killpg(encoders[0], signal.SIGTERM)
                    stop = None
                # How soon it ends depends on the frames staged by then, which a busy
                # machine makes few or many; that the stop ends it is in the counts below.
                self.assertEqual(self.end_within(r, stop, WAIT), 1, r.log())
                took = time.monotonic() - started
                staged, total = map(int, r.wait_for(r"export: stopped at frame (\d+)/(\d+), finishing the file").groups())
                wrote = int(r.wait_for(rf"export: wrote {re.escape(out)} \((\d+) frames, .*, cut short$").group(1))
                self.assertTrue(0 < wrote <= staged < total, (staged, wrote, total))
                self.assertNotIn("export: failed", r.log())
                streams = {s["codec_type"]: s for s in probe(out)}
                self.assertEqual(partials(out), [])
                self.assert_nothing_left(r)
                if env:
                    # Stopped by its own signal, the encoder leaves out what it had taken
                    # but not yet encoded, and its sound stops where the picture's
                    # encoder had got to (about 0.4 s short, none at all before that).
                    frames = int(streams["video"]["nb_read_frames"])
                    self.assertTrue(0 < frames <= wrote, (frames, wrote))
                    if "audio" in streams:
                        self.assertLessEqual(float(streams["audio"]["duration"]), longest_sound(frames / 60))
                    continue
                self.assertEqual(sorted(streams), ["audio", "video"], r.log())
                self.assertEqual(int(streams["video"]["nb_read_frames"]), wrote)
                picture = float(streams["video"]["duration"])
                self.assertAlmostEqual(picture, wrote / 60, places=3)
                heard = float(streams["audio"]["duration"])
                self.assertGreaterEqual(heard, picture - millisecond, r.log())
                self.assertLessEqual(heard, longest_sound(picture),
                                     f"the sound runs on past the picture ({picture:.3f} s, {wrote} frames)")
                print(f"{end}: ended {took:.2f} s after the request, {wrote} frames", file=sys.stderr)

    def test_a_disk_that_fills_as_the_file_ends_fails_the_export_and_keeps_the_earlier_file(self):
        # The real encoder exits 0 when only the file's end cannot be written,
        # leaving a file that is not whole. Two full disks: a file size limit one
        # block short of the whole video (and SIGXFSZ ignored, as the space
        # simply runs out), and a small tmpfs with room for less than the whole
        # video beside the earlier file.
        sound = write_wav(self.home.path("tone.wav"), 1)
        whole = self.home.path("whole.mp4")
        r = self.export(whole, "--audio", sound, stub=False)
        self.assertEqual(r.finish(), 0, r.log())
        size = os.path.getsize(whole)
        disk = self.home.path("disk")
        os.mkdir(disk)
        for case in ("file size limit", "full tmpfs"):
            with self.subTest(case=case):
                if case == "file size limit":
                    out = earlier_file(self.home.path("o.mp4"))
                    wrapper = 'trap "" XFSZ; exec prlimit --fsize=$0 -- "$@"'
                    r = self.run_program("-c", wrapper, str((size - 1) // 1024 * 1024), BINARY, self.midi, "--theme",
                                         self.theme, "--export", out, "--audio", sound, env=dict(FAST),
                                         binary="/bin/sh")
                    self.disk_fills(r, out, "File too large")
                    continue
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size // 4096 * 4096}", "tmpfs", disk],
                                         capture_output=True, text=True)
                self.assertEqual(mounted.returncode, 0, f"cannot mount a tmpfs (the test needs root): {mounted.stderr}")
                try:
                    out = earlier_file(os.path.join(disk, "o.mp4"))
                    r = self.export(out, "--audio", sound, stub=False)
                    self.disk_fills(r, out, "No space left on device")
                finally:
                    subprocess.run(["umount", disk], check=True)

    def disk_fills(self, r, out, system):
        self.assertEqual(r.finish(), 1, r.log())
        r.wait_for(r"export: failed: the video is not whole: .+; ffmpeg ended with exit status 0$")
        r.wait_for(rf"^  Error writing trailer of file:\S+: {system}$")
        self.assertNotIn("export: wrote", r.log())
        # The encoder had opened its output: no word of descriptor 3.
        self.assertNotIn("descriptor 3", r.log())
        assert_untouched(self, out, r)
        self.assert_nothing_left(r)

    def test_an_audio_file_with_damaged_frames_still_gives_the_whole_video(self):
        # An MP3 with one frame's header wiped: the real encoder says so, goes on
        # and ends well with a whole video, both streams whole.
        mp3 = self.home.path("tone.mp3")
        subprocess.run(["ffmpeg", "-v", "error", "-i", write_wav(self.home.path("tone.wav"), 2), "-c:a", "libmp3lame",
                        "-b:a", "128k", mp3], check=True)
        with open(mp3, "r+b") as f:
            data = f.read()
            f.seek(data.index(b"\xff\xfb", len(data) // 2))  # a frame's header, halfway
            f.write(bytes(4))
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", mp3, "-f", "null", "-"], capture_output=True, text=True)
        self.assertIn("Header missing", decoded.stderr, "the MP3 is not damaged")
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, "--audio", mp3, stub=False)
        self.assertEqual(r.finish(), 0, r.log())
        r.wait_for(rf"export: wrote {re.escape(out)} \({FRAMES} frames")
        streams = {s["codec_type"]: s for s in probe(out)}
        self.assertEqual(sorted(streams), ["audio", "video"], r.log())
        self.assertEqual(int(streams["video"]["nb_read_frames"]), FRAMES)
        self.assertAlmostEqual(float(streams["audio"]["duration"]), FRAMES / 60, delta=0.025)
        self.assertEqual(partials(out), [])

    def test_an_encoder_dies_with_a_program_killed_outright(self):
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, env={"STUB_MODE": "stall"})
        self.wait_for_encoder()
        with open(os.path.join(self.stub_dir, "pid")) as f:
            encoder = int(f.read())
        r.proc.kill()
        r.proc.wait()
        # The kernel sends the encoder its death signal as the program ends,
        # before the program can be reaped: it is gone or going by now.
        self.assertTrue(dying(encoder), f"the encoder {encoder} runs on after the program; its log:\n" + r.log())
        # Left to this process (the subreaper), it was killed.
        _, status = os.waitpid(encoder, 0)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status)

    def test_start_failures_end_with_status_2(self):
        folder = self.home.path("folder")
        os.mkdir(folder)
        # What is named like the output and is no earlier video: it is someone's, and stays.
        fifo = self.home.path("fifo.mp4")
        os.mkfifo(fifo)
        to_fifo = self.home.path("to fifo.mp4")
        os.symlink(fifo, to_fifo)
        device = self.home.path("null.mp4")
        try:
            os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            device = None  # no device nodes for this user here: the FIFOs stand for both
        o = self.home.path("o.mp4")
        cases = [
            ({"FFMPEG": "/nonexistent/ffmpeg"}, [], o, "FFMPEG=/nonexistent/ffmpeg is not a file"),
            ({"FFMPEG": folder}, [], o, f"FFMPEG={folder} is not a file"),
            # A name cannot split or colour the line.
            ({}, ["--audio", self.home.path("missing\n\x1b[31m.wav")], o,
             re.escape(f"audio file {self.home.path('missing')}\\n\\u{{1b}}[31m.wav does not exist") + "$"),
            ({}, ["--size", "4k", "--audio", self.midi], self.midi, "the output .* is one of the export's inputs"),
            ({}, [], folder, re.escape(f"the output {folder} is a folder") + "$"),
            ({}, [], fifo, re.escape(f"the output {fifo} is not a regular file (a FIFO)") + "$"),
            ({}, [], to_fifo, re.escape(f"the output {to_fifo} is not a regular file (a FIFO)") + "$"),
        ]
        if device:
            cases.append(({}, [], device, re.escape(f"the output {device} is not a regular file (a character device)") + "$"))
        for env, extra, out, message in cases:
            r = self.export(out, *extra, env=env)
            r.wait_for(f"export: cannot start: {message}")
            self.assertEqual(r.finish(), 2, r.log())
            self.assertNotIn("export: stopped", r.log())
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertTrue(os.path.islink(to_fifo))
        if device:
            self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode))
        for named in (fifo, to_fifo, device or fifo, folder):
            self.assertEqual(partials(named), [])
        r = self.run_program("--export", self.home.path("o.mp4"), env={"FFMPEG": self.stub, **FAST})
        r.wait_for("export: cannot start: needs a MIDI file to export")
        self.assertEqual(r.finish(), 2, r.log())
        self.assertFalse(os.path.exists(self.home.path("o.mp4")))

    def test_a_video_kept_after_a_failed_rename_survives_the_next_export(self):
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, env={"FFMPEG": self.gated_stub()})
        self.wait_for_stub("waiting", "started")
        # A folder is made at the output while the export runs: the rename fails.
        os.remove(out)
        os.mkdir(out)
        self.release_stub()
        self.assertEqual(r.finish(), 1, r.log())
        kept = r.wait_for(rf"export: failed: cannot put the video in place of {re.escape(out)}: Is a directory; it is "
                          r"kept as (\S+)$").group(1)
        self.assertRegex(kept, rf"^{re.escape(out)}\.{r.proc.pid}-[0-9a-f]{{8}}\.tmp/")
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO)
        # The folder taken away, the next export to the same place leaves the kept video alone.
        os.rmdir(out)
        r = self.export(out)
        self.assertEqual(r.finish(), 0, r.log())
        self.assertNotIn("which no run holds any more", r.log())
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO, r.log())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO)
        self.assert_nothing_left(r)

    def test_the_clean_ups_take_only_what_no_live_run_holds(self):
        # A run elsewhere (another PID namespace sharing /tmp and the output's
        # folder, or another machine) holds the locks of its WAV and of its
        # video; its process id means nothing here. Runs killed outright hold none.
        tmp = self.home.path("tmp")
        os.mkdir(tmp)
        out = earlier_file(self.home.path("o.mp4"))
        elsewhere = "999999999"

        def video(random):
            return os.path.join(f"{out}.{elsewhere}-{random}.tmp", "partial.mp4")

        def wav(n):
            return os.path.join(tmp, f"nivra-export-{elsewhere}-{n}.wav")

        def make(path):
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"a run's")
            return path

        live = [wav(0), video("0a0a0a0a")]
        held = [hold(make(path)) for path in live]
        try:
            # Which clean-up takes what: a start takes the WAVs, an export the videos beside its output.
            for run, extra in (("a plain start", []), ("an export", ["--export", out])):
                with self.subTest(run=run):
                    killed = [make(wav(1)), make(video("1b1b1b1b"))]
                    e = dict(FAST, TMPDIR=tmp, FFMPEG=self.gated_stub(), STUB_DIR=self.stub_dir)
                    r = self.run_program(self.midi, "--theme", self.theme, "--soundfont", SINE, *extra, env=e)
                    r.wait_for(rf"export: deleted {re.escape(wav(1))}, which no run holds any more$")
                    if extra:
                        r.wait_for(rf"export: deleted {re.escape(os.path.dirname(video('1b1b1b1b')))}, which no run "
                                   r"holds any more$")
                        ours = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
                        self.wait_for_stub("waiting", "started")
                        # This run holds its own files the same way while it uses them.
                        self.assertFalse(lockable(ours), "the export's WAV is not locked")
                        self.assertFalse(lockable(os.path.join(private_folder(out, r), "partial.mp4")),
                                         "the export's video is not locked")
                        self.release_stub()
                        self.assertEqual(r.finish(), 0, r.log())
                    else:
                        r.wait_for(r"frames: ")
                        self.assertTrue(os.path.exists(killed[1]), "a plain start took a video:\n" + r.log())
                        r.terminate()
                        self.assertEqual(r.finish(), 0, r.log())
                    for path in live:
                        self.assertTrue(os.path.exists(path), f"{path} of a live run was taken; the log:\n" + r.log())
                    self.assertFalse(os.path.exists(wav(1)))
                    shutil.rmtree(os.path.dirname(video("1b1b1b1b")), ignore_errors=True)
                    self.assert_nothing_left(r)
        finally:
            for fd in held:
                os.close(fd)

    def test_another_user_who_swaps_a_link_in_for_the_private_folder_redirects_no_write(self):
        # A shared folder any user may write to, without the sticky bit: another
        # user (nobody) can rename the private folder, which is not theirs, and
        # put a link at its name to a folder of theirs holding a link to a file
        # they may not write. The encoder runs as this user (root here). The
        # export ends well, or at once (SIGQUIT): neither writes or deletes
        # anything where the link leads, and the log says where the emptied
        # folder stays.
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        nobody = 65534
        os.chmod(self.home.root, 0o755)
        for ending in ("well", "at once"):
            with self.subTest(ending=ending):
                shared = self.home.path(f"shared {ending}")
                os.mkdir(shared)
                os.chmod(shared, 0o777)
                notes = self.home.path(f"notes {ending}.txt")
                with open(notes, "wb") as f:
                    f.write(b"root's notes")
                out = earlier_file(os.path.join(shared, "o.mp4"))
                for name in ("waiting", "go"):
                    if os.path.exists(os.path.join(self.stub_dir, name)):
                        os.remove(os.path.join(self.stub_dir, name))
                r = self.export(out, env={"FFMPEG": self.gated_stub()})
                self.wait_for_stub("waiting", "started")
                folder = private_folder(out, r)
                self.assertEqual(os.lstat(folder).st_mode & 0o777, 0o700)
                theirs = os.path.join(shared, "theirs")
                swap = (f'mv "{folder}" "{folder} aside" && mkdir "{theirs}" && '
                        f'ln -s "{notes}" "{theirs}/partial.mp4" && ln -s "{theirs}" "{folder}"')
                subprocess.run(["sh", "-c", swap], user=nobody, group=nobody, check=True)
                self.assertEqual(os.stat(folder).st_uid, nobody)  # the name now leads to their folder
                if ending == "well":
                    self.release_stub()
                    self.assertEqual(r.finish(), 0, r.log())
                    # What the encoder wrote went into the folder it was
                    # given, and from there in place of the output.
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), STUB_VIDEO)
                    r.wait_for(rf"export: the folder {re.escape(folder)} was moved by someone else and stays, "
                               rf"emptied, as {re.escape(folder)} aside$")
                else:
                    r.proc.send_signal(signal.SIGQUIT)
                    self.assertEqual(r.finish(), 128 + signal.SIGQUIT, r.log())
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), EARLIER)
                with open(notes, "rb") as f:
                    self.assertEqual(f.read(), b"root's notes", r.log())
                self.assertEqual(os.listdir(theirs), ["partial.mp4"])
                self.assertTrue(os.path.islink(os.path.join(theirs, "partial.mp4")), r.log())
                # The partial video went through the folder held, wherever it was moved.
                self.assertEqual(os.listdir(folder + " aside"), [], r.log())
                # Nothing runs on (the gated stand-in's killed `sleep` may end unreaped).
                self.assertEqual(reap_children(running_only=True), [], r.log())

    def test_an_output_named_by_a_long_title_exports(self):
        # 78 CJK characters and ".mp4": 238 bytes, within the 255 a name may have.
        out = earlier_file(self.home.path("\u66f2" * 78 + ".mp4"))
        r = self.export(out)
        self.assertEqual(r.finish(), 0, r.log())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO)
        self.assertEqual(partials(out), [])

    def test_encoder_failures_while_it_takes_the_frames_end_with_status_1(self):
        # The encoder's own lines are indented under "ffmpeg said:", so none can pass for a log entry.
        self.encoder_fails([
            ("refuse", r"export: failed: writing frame 0: Broken pipe", ["ffmpeg said:", "  stub: refusing this input"]),
            ("crash:10", r"export: failed: writing frame 10: Broken pipe",
             ["ffmpeg said:", "  stub: something broke", "  stub: giving up"]),
            ("segv:10", r"export: failed: writing frame 10: ffmpeg failed: killed by signal 11 \(Segmentation fault\)$",
             ["ffmpeg said:", "  stub: something broke"]),
            ("quit:10", r"export: failed: writing frame 10: ffmpeg ended \(exit status 0\) after taking 10 frames$", []),
        ])

    def test_encoder_failures_once_it_took_every_frame_end_with_status_1(self):
        self.encoder_fails([
            ("kill", r"export: failed: ffmpeg failed: killed by signal 9", []),
            # Each ends well: its file is what fails it.
            ("full", r"export: failed: the video is not whole: it has no moov box; ffmpeg ended with exit status 0$",
             ["ffmpeg said:", r"  Error writing trailer of file:\S+: No space left on device"]),
            ("empty", r"export: failed: the video is not whole: the file is empty; ffmpeg ended with exit status 0$",
             []),
            ("junk", r"export: failed: the video is not whole: its last box header is cut short: 4 of 8 bytes; ffmpeg "
                     r"ended with exit status 0$", []),
        ])

    def encoder_fails(self, cases):
        """Each case (STUB_MODE, the failure's line, the encoder's lines said
        after it) fails the export: status 1, the earlier file untouched,
        nothing left. Two tables, each a test of its own."""
        for mode, message, said in cases:
            with self.subTest(mode=mode):
                out = earlier_file(self.home.path("o.mp4"))
                r = self.export(out, env={"STUB_MODE": mode})
                wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
                self.assertEqual(r.finish(), 1, r.log())
                r.wait_for(message)
                for line in said:
                    r.wait_for("^" + line + "$")
                self.assertNotIn("export: wrote", r.log())
                assert_untouched(self, out, r)
                self.assert_no_wav(wav, r)
                self.assert_nothing_left(r)

    def test_a_stalled_or_slow_encoder_never_freezes_the_window(self):
        for mode in ("stall", "trickle"):
            for end in ("close", "SIGTERM"):
                with self.subTest(mode=mode, end=end):
                    try:
                        self.stop_a_stalled_export(mode, end)
                    finally:
                        # A case that failed leaves nothing running into the next.
                        for r in self.runs:
                            r.kill()
                        reap_children()

    def stop_a_stalled_export(self, mode, end):
        shutil.rmtree(self.stub_dir)
        os.mkdir(self.stub_dir)
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, env={"STUB_MODE": mode})
        wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
        self.wait_for_encoder()
        # The window keeps drawing meanwhile. The first statistics line may count
        # frames from before the encoder started; those after it count frames
        # drawn while the encoder had taken nothing.
        r.skip_seen()
        r.wait_for(FRAMES_LINE)
        drawn = 0
        while drawn < 10:
            drawn += int(r.wait_for(FRAMES_LINE).group(1))
        if mode == "trickle":
            while self.stub_read() == 0:  # it has taken some of the frame
                r.wait_for(FRAMES_LINE)
        self.assertLess(self.stub_read(), WIDTH * HEIGHT * 4, "the encoder took a whole frame")
        self.assertEqual(self.end_within(r, end, WAIT), 1, r.log())
        # The wait that really passed since the frame began, and the exit's limit on doing nothing.
        took = "no data" if mode == "stall" else r"[1-9]\d* bytes, less than a frame of 8294400,"
        # What it left is judged, being a stop's: nothing.
        r.wait_for(rf"export: failed: the video is not whole: the file is empty; writing frame 0: the encoder took "
                   rf"{took} in \d+\.\d s and did nothing at all in its last \d+\.\d s \(the limit at an exit is 2 s\)$")
        assert_untouched(self, out, r)
        self.assert_no_wav(wav, r)
        self.assert_nothing_left(r)

    def test_a_trickling_encoder_fails_the_export_on_its_own(self):
        r = self.export(self.home.path("o.mp4"), env={"STUB_MODE": "trickle"})
        wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
        self.wait_for_encoder()
        # On its own, after the frame limit of its first frame; the wait's bound
        # only guards against a hang (the frame's rendering and the exit take
        # what a busy machine gives them), the message says which limit passed.
        self.assertEqual(self.end_within(r, None, 30 + WAIT), 1, r.log())
        r.wait_for(r"export: failed: writing frame 0: the encoder took [1-9]\d* bytes, less than a frame of 8294400, "
                   r"in \d+\.\d s \(the limit for a frame is 30 s\)$")
        self.assertLess(self.stub_read(), WIDTH * HEIGHT * 4)
        self.assert_no_wav(wav, r)
        self.assert_nothing_left(r)

    def test_an_encoder_that_lingers_after_its_input_is_stopped_at_the_exit(self):
        for end in ("close", "SIGTERM"):
            with self.subTest(end=end):
                try:
                    self.linger(end, WAIT, "at an exit is 2")
                finally:
                    for r in self.runs:
                        r.kill()
                    reap_children()

    def test_an_encoder_that_lingers_after_its_input_fails_the_export(self):
        # After the end limit; the bound only guards against a hang, the message
        # says which limit passed.
        self.linger(None, 120 + WAIT, "is 120")

    def linger(self, end, seconds, limit):
        shutil.rmtree(self.stub_dir)
        os.mkdir(self.stub_dir)
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, env={"STUB_MODE": "linger"})
        wav = r.wait_for(r"export: rendering .* into (\S+) at 48000 Hz").group(1)
        self.wait_for_stub("ended", "saw the end of its input")
        self.assertEqual(self.end_within(r, end, seconds), 1, r.log())
        if end:
            r.wait_for(r"export: stopped at frame 120/120, finishing the file with what was rendered")
        # At a stop, what it left is judged too: nothing.
        idle = r" and did nothing at all in its last \d+\.\d s" if end else ""
        judged = "the video is not whole: the file is empty; " if end else ""
        r.wait_for(rf"export: failed: {judged}the encoder did not end within \d+\.\d s after its input ended{idle} "
                   rf"\(the limit {limit} s\)$")
        self.assertEqual(len(self.stub_record("hashes.json")), FRAMES)
        self.assertNotIn("export: wrote", r.log())
        assert_untouched(self, out, r)
        self.assert_no_wav(wav, r)
        self.assert_nothing_left(r)

    def test_without_an_x_display_an_export_cannot_start(self):
        for export in (True, False):
            with self.subTest(export=export):
                args = ["--export", self.home.path("o.mp4")] if export else []
                r = self.run_program(self.midi, *args, display_env=False)
                self.assertEqual(r.finish(), 2 if export else 1, r.log())
                r.wait_for(r"create event loop: X11: The DISPLAY environment variable is missing")
                line = ("export: cannot start: no X display (set DISPLAY, or run `scripts/run FILE --export OUT`, "
                        "which starts a virtual one)")
                self.assertEqual(line in r.log(), export, r.log())

    def test_sigterm_finishes_the_file_with_what_was_rendered(self):
        r = self.export(self.home.path("o.mp4"), env={"STUB_MODE": "slow"})
        m = r.wait_for(r"export: frame (\d+)/120")
        self.assertLess(int(m.group(1)), FRAMES)
        r.terminate()
        m = r.wait_for(r"export: stopped at frame (\d+)/120, finishing the file with what was rendered")
        staged = int(m.group(1))
        # The frames already handed over; the few still staged are dropped rather than waited for.
        wrote = int(r.wait_for(r"export: wrote .*o\.mp4 \((\d+) frames").group(1))
        self.assertTrue(staged - 3 <= wrote <= staged, (staged, wrote))
        self.assertEqual(r.finish(), 1, r.log())
        self.assertEqual(len(self.stub_record("hashes.json")), wrote)


if __name__ == "__main__":
    unittest.main(verbosity=2)
