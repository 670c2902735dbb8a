#!/usr/bin/python3
"""End-to-end tests of what the helper processes do with the video once the
program no longer waits for them, on storage that misbehaves: a Cancel that
comes while the video is put in place on a file system that holds writes
(frozen with fsfreeze the moment the encoder ends) keeps the earlier file and
is said once the storage answers; the video stays locked, against another
run's clean-up, for as long as a helper works on it, after the program has
ended too; and on a FUSE share (bindfs, which hides a file unlinked while
open as .fuse_hiddenN, as sshfs and a FUSE FAT do) a Cancel, a failed export
and an end at once leave nothing beside the output.

Needs root, a loop device, /dev/fuse and bindfs; each test is skipped
without what it needs."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (BINARY, DRAWN, EARLIER, ENDS_WITHIN, FAST, GRACE, HELPER, HOLDER, SINE, STUB_VIDEO,  # noqa: E402,F401
                     THEME, WAIT, Case, FrozenStorage, Share, blocked_in_kernel, earlier_file, helpers_at_work,
                     helpers_done, lockable, partials, private_folder, reap_children, setUpModule, small_midi,
                     wait_until_the_watcher_waits)

# The byte a run's lock covers (base's kMarkByte): 2^62.
MARK = 1 << 62


def ours(name):
    """The running processes named `name` that the program left to this
    subreaper (its helpers and holders are never its children)."""
    return helpers_at_work((name,))


def socket_inode(pid, fd):
    link = os.readlink(f"/proc/{pid}/fd/{fd}")
    m = re.fullmatch(r"socket:\[(\d+)\]", link)
    return int(m.group(1)) if m else None


def holders_of_peer(inode):
    """The processes that hold the other end of the Unix socket `inode`
    (as `ss` finds its peer)."""
    out = subprocess.run(["ss", "-xpnaH"], capture_output=True, text=True, check=True).stdout
    peer = None
    for line in out.splitlines():
        fields = line.split()
        # Netid State Recv-Q Send-Q Local Port Peer Port [users]
        if len(fields) >= 8 and fields[5] == str(inode):
            peer = fields[7]
    found = []
    if peer is None:
        return found
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{peer}]":
                    found.append(int(pid))
                    break
        except OSError:
            continue
    return found


def mark_locked(path):
    """Whether another run's clean-up would find the file at `path` held: an
    open-file-description read lock on the mark byte is refused."""
    return not lockable(path, fcntl.F_RDLCK, MARK, 1)


class Helpers(Case):
    def setUp(self):
        super().setUp()
        # Last of the clean-ups: after the storage a test made is gone (its
        # daemon or watchdog is a child of this process too).
        self.addCleanup(reap_children)
        self.theme = self.home.path("short.toml")
        with open(self.theme, "w") as f:
            f.write(THEME)
        self.stub, self.stub_dir = self.encoder_stub()

    def export(self, midi, out, **env):
        return self.run_program(midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                                env=dict(FAST, FFMPEG=self.stub, STUB_DIR=self.stub_dir, **env))

    def stub_file(self, name):
        return os.path.join(self.stub_dir, name)

    def wait_for_stub(self, name, r):
        deadline = time.monotonic() + WAIT
        while not os.path.exists(self.stub_file(name)):
            self.assertLess(time.monotonic(), deadline, f"the encoder never noted {name}; the log:\n" + r.log())
            time.sleep(0.05)

    def test_a_program_without_its_holder_beside_it_says_that_it_holds_the_video_itself(self):
        binary = self.home.path("bin", "desktop")
        os.makedirs(os.path.dirname(binary))
        shutil.copy(BINARY, binary)
        out = earlier_file(self.home.path("o.mp4"))
        midi = small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),))
        r = self.run_program(midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=self.stub, STUB_DIR=self.stub_dir), binary=binary)
        self.assertEqual(r.finish(), 0, r.log())
        held = [line for line in r.lines if "holds the video itself" in line]
        self.assertEqual(len(held), 1, r.log())
        self.assertRegex(held[0], rf"warning +desktop::export: export: the program holds the video itself \(there is no "
                         rf"{re.escape(self.home.path('bin', HOLDER))} beside it\): ")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO, r.log())
        self.assertEqual(partials(out), [], r.log())

    # -- storage that holds writes the moment the encoder ends

    def frozen_as_the_encoder_ends(self, **env):
        """A command-line export of a short piece over an earlier file on a file
        system of its own, frozen once the encoder has written its whole file
        and before it ends: the run, the output, and the helper that judges
        the video, once the storage holds it (past its look at the verdict)."""
        storage = FrozenStorage()
        self.addCleanup(storage.remove)
        self.storage = storage
        out = earlier_file(os.path.join(storage.folder, "o.mp4"))
        r = self.export(small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),)), out, STUB_MODE="hold",
                        **env)
        self.wait_for_stub("written", r)
        storage.freeze()
        with open(self.stub_file("go"), "w"):
            pass
        deadline = time.monotonic() + WAIT
        while True:
            held = [pid for pid in ours(HELPER) if blocked_in_kernel(pid)]
            if held:
                return r, out, held[0]
            self.assertLess(time.monotonic(), deadline, "the frozen storage never held the helper; the log:\n" + r.log())
            time.sleep(0.05)

    def test_a_cancel_while_the_video_is_put_in_place_keeps_the_earlier_file(self):
        cancel = self.home.path("cancel")
        r, out, _ = self.frozen_as_the_encoder_ends(TARVO_EXPORT_CANCEL_ON=cancel)
        with open(cancel, "w"):
            pass
        r.wait_for(r"TARVO_EXPORT_CANCEL_ON: Cancel pressed$")
        r.wait_for(r"export: cancelling at frame \d+/\d+: the helper that puts the video in place is told to delete "
                   r"it instead; what it did is said once the output's storage answers$")
        # The storage does not answer: the cancel ends all the same once it has
        # not for a second, and this command-line export with it (no video was
        # made: status 1), leaving the helper to heed the cancel.
        r.wait_for(rf"export: cancelled at frame \d+/\d+, but the output's storage has not answered: {re.escape(out)} "
                   r"stays as it was unless the video was already being put in place; what came of it is said once it "
                   r"answers$", timeout=ENDS_WITHIN)
        self.assertEqual(r.finish(), 1, r.log())
        self.assertRegex(r.log(), r"export: the output's storage did not answer the cancel within 1 s; a helper "
                         r"process deletes the video once it answers, unless it has put it in place already")
        self.assertNotRegex(r.log(), r"export: wrote|too late")
        self.storage.thaw()
        helpers_done(self, r)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), EARLIER, "the earlier file was replaced; the log:\n" + r.log())
        self.assertEqual(partials(out), [], r.log())

    def test_the_video_stays_locked_while_a_helper_puts_it_in_place_after_the_program_has_ended(self):
        r, out, helper = self.frozen_as_the_encoder_ends()
        video = os.path.join(private_folder(out, r), "partial.mp4")
        (holder,) = ours(HOLDER)
        channel = socket_inode(holder, 0)
        r.terminate()  # closes the window: the exit waits for the storage
        r.wait_for(r"export: the exit waits for the output's storage to answer \(\d+ s so far\)", timeout=ENDS_WITHIN)
        wait_until_the_watcher_waits(self, r)
        time.sleep(GRACE)
        r.terminate()  # ends at once
        self.assertEqual(r.finish(), 128 + signal.SIGTERM, r.log())
        # The program is gone; the helper still works on the video, and holds
        # its holder's channel, so the video and its lock are still held.
        self.assertIn(helper, holders_of_peer(channel), "nothing but the program held the video's holder")
        self.assertTrue(mark_locked(video), "another run's clean-up could take the video the helper is putting in place")
        self.storage.thaw()
        deadline = time.monotonic() + WAIT
        while True:
            with open(out, "rb") as f:
                if f.read() == STUB_VIDEO and not partials(out):
                    break
            self.assertLess(time.monotonic(), deadline, f"no video in place; {partials(out)} beside it")
            time.sleep(0.05)
        helpers_done(self, r)

    # -- a FUSE share

    def test_a_cancel_a_failed_export_and_an_end_at_once_leave_nothing_beside_the_output_on_a_fuse_share(self):
        share = Share()
        self.addCleanup(share.remove)
        midi = small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),))
        cases = [
            # The encoder takes no frame: the export is still encoding when it ends.
            ("a Cancel while encoding", {"STUB_MODE": "stall", "TARVO_EXPORT_CANCEL_ON": self.home.path("cancel")},
             "cancel"),
            ("an encoder that fails", {"STUB_MODE": "crash:3"}, 1),
            ("a video that is not whole", {"STUB_MODE": "junk"}, 1),
            ("SIGQUIT while encoding", {"STUB_MODE": "stall"}, "quit"),
        ]
        for name, env, end in cases:
            with self.subTest(case=name):
                out = earlier_file(os.path.join(share.folder, "o.mp4"))
                r = self.export(midi, out, **env)
                if end == "cancel":
                    r.wait_for(r"export: sound rendered ")
                    with open(env["TARVO_EXPORT_CANCEL_ON"], "w"):
                        pass
                    r.wait_for(r"export: cancelled at frame \d+/\d+, ffmpeg stopped, ")
                    r.terminate()
                    r.finish()
                    os.remove(env["TARVO_EXPORT_CANCEL_ON"])
                elif end == "quit":
                    r.wait_for(r"export: \d+x\d+ at 60 fps")
                    r.proc.send_signal(signal.SIGQUIT)
                    r.finish()
                else:
                    self.assertEqual(r.finish(), end, r.log())
                helpers_done(self, r)
                self.assertEqual(partials(out), [], r.log())
                self.assertEqual(sorted(os.listdir(share.source)), ["o.mp4"], r.log())
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), EARLIER, r.log())
                self.assertNotRegex(r.log(), r"stays|left in place", r.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
