#!/usr/bin/python3
"""End-to-end tests of how the encoder's video takes the output's place: what
is at the output just before, an encoder that renames its own file onto the
name it was given, and the flush before the rename. (Another user who swaps
a link in for the private folder is test_export.py's.)"""
import os
import re
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BINARY, FAST, STUB_VIDEO, WAIT, ShortPiece, earlier_file, partials  # noqa: E402

NOBODY = 65534


class PutInPlace(ShortPiece):
    def export(self, out, env=None, binary=BINARY):
        e = dict(FAST, FFMPEG=self.stub, STUB_DIR=self.stub_dir)
        e.update(env or {})
        return self.run_program(self.midi, "--theme", self.theme, "--export", out, env=e, binary=binary)

    def script(self, name, text):
        program = self.home.path(name)
        with open(program, "w") as f:
            f.write(text)
        os.chmod(program, 0o755)
        return program

    def gated_stub(self):
        """The stand-in held before it starts until release_stub: it notes
        "waiting" in STUB_DIR and waits for "go" there."""
        return self.script("ffmpeg-gated", '#!/bin/sh\n: > "$STUB_DIR/waiting"\n'
                           'while [ ! -e "$STUB_DIR/go" ]; do sleep 0.05; done\n'
                           f'exec "{self.stub}" "$@"\n')

    def wait_until_waiting(self, r):
        path = os.path.join(self.stub_dir, "waiting")
        deadline = time.monotonic() + WAIT
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "the encoder never started; its log:\n" + r.log())
            time.sleep(0.05)

    def refused_for_a_link(self, out, said):
        """An export to `out` that another user's link refuses at its start
        (`said`: "is", or "leads to LINK,"), ended with status 2."""
        r = self.export(out)
        r.wait_for(rf"export: cannot start: the output {re.escape(out)} {re.escape(said)} a symbolic link of another "
                   rf"user's \(user {NOBODY}\): it is not followed$")
        self.assertEqual(r.finish(), 2, r.log())
        return r

    def release_stub(self):
        with open(os.path.join(self.stub_dir, "go"), "w"):
            pass

    def test_a_fifo_made_at_the_output_during_the_export_is_never_replaced(self):
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, env={"FFMPEG": self.gated_stub()})
        self.wait_until_waiting(r)
        os.remove(out)
        os.mkfifo(out)
        self.release_stub()
        self.assertEqual(r.finish(), 1, r.log())
        kept = r.wait_for(rf"export: failed: cannot put the video in place of {re.escape(out)}: {re.escape(out)} is "
                          r"now a FIFO, which is never replaced; it is kept as (\S+)$").group(1)
        self.assertTrue(stat.S_ISFIFO(os.lstat(out).st_mode))
        self.assertRegex(kept, rf"^{re.escape(out)}\.{r.proc.pid}-[0-9a-f]{{8}}\.tmp/kept\.mp4$")
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO)

    def test_a_link_loop_at_the_output_is_refused_at_the_start(self):
        out = self.home.path("x.mp4")
        os.symlink("x.mp4", out)
        r = self.export(out)
        r.wait_for(rf"export: cannot start: the output {re.escape(out)} cannot be looked at: "
                   r"Too many levels of symbolic links$")
        self.assertEqual(r.finish(), 2, r.log())
        self.assertEqual(os.readlink(out), "x.mp4")
        self.assertEqual(partials(out), [])

    def shared_folder(self):
        """A folder any user may write to, without the sticky bit (a team
        folder, a share mounted 0777), and a file of this user's elsewhere."""
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        os.chmod(self.home.root, 0o755)
        shared = self.home.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        notes = self.home.path("notes.mp4")
        with open(notes, "wb") as f:
            f.write(b"the user's notes")
        return shared, notes

    def test_another_users_link_at_the_output_is_not_followed(self):
        # Another user's link at the output's name, to a file of this user's
        # elsewhere, directly or at the end of a link of the user's own: the
        # start refuses it, and nothing changes where it leads.
        shared, notes = self.shared_folder()
        out = os.path.join(shared, "o.mp4")
        theirs = os.path.join(shared, "theirs.mp4")
        for name, links, refused, said in [
            ("another user's link", [(out, notes, NOBODY)], out, "is"),
            ("the user's link to another user's", [(theirs, notes, NOBODY), (out, theirs, 0)], theirs,
             f"leads to {theirs},"),
        ]:
            with self.subTest(name):
                for entry in os.listdir(shared):
                    os.remove(os.path.join(shared, entry))
                for at, to, owner in links:
                    os.symlink(to, at)
                    os.lchown(at, owner, owner)
                r = self.refused_for_a_link(out, said)
                with open(notes, "rb") as f:
                    self.assertEqual(f.read(), b"the user's notes", r.log())
                self.assertEqual(os.readlink(refused), notes)
                self.assertEqual(partials(notes), [], r.log())
                self.assertEqual(partials(out), [], r.log())

    def test_another_users_link_at_a_folder_on_the_way_is_not_followed(self):
        # Another user's link at a folder's name on the way to the output, to
        # a folder of this user's holding a file named as the output, in a
        # shared folder with or without the sticky bit: the start refuses it
        # by name, and nothing changes in the folder it leads to. (No link is
        # left for the kernel to follow, so fs.protected_symlinks, which would
        # refuse it in the sticky folder, plays no part.)
        shared, _ = self.shared_folder()
        victim = self.home.path("victim")
        os.mkdir(victim)
        mine = earlier_file(os.path.join(victim, "x.mp4"))
        with open(mine, "rb") as f:
            earlier = f.read()
        looked = os.stat(mine)
        link = os.path.join(shared, "sub")
        out = os.path.join(link, "x.mp4")
        for name, mode in [("anyone may write", 0o777), ("sticky, anyone may write", 0o1777)]:
            with self.subTest(name):
                os.chmod(shared, mode)
                os.symlink(victim, link)
                os.lchown(link, NOBODY, NOBODY)
                r = self.refused_for_a_link(out, f"leads to {link},")
                with open(mine, "rb") as f:
                    self.assertEqual(f.read(), earlier, r.log())
                now = os.stat(mine)
                self.assertEqual((now.st_mode, now.st_uid, now.st_gid, now.st_mtime_ns),
                                 (looked.st_mode, looked.st_uid, looked.st_gid, looked.st_mtime_ns))
                self.assertEqual(os.listdir(victim), ["x.mp4"], r.log())
                self.assertEqual(os.listdir(shared), ["sub"], r.log())
                os.remove(link)

    def test_another_users_link_put_at_the_output_during_the_export_gives_the_video_nothing_of_theirs(self):
        # While the video is written, another user puts at the output a link
        # to a file of theirs that anyone may write, in their group, or to a
        # file of this user's with a mode and a group of its own: the video
        # takes its place with a mode and group of its own (its file is made
        # with 0666 less the umask, 0644 here), and the file linked to stays
        # as it was.
        shared, notes = self.shared_folder()
        out = os.path.join(shared, "o.mp4")
        theirs = os.path.join(shared, "theirs.mp4")
        os.chown(notes, 0, 4242)
        os.chmod(notes, 0o600)
        for name, make, linked, stays in [
            ("a file of theirs", f'echo their file > "{theirs}" && chmod 666 "{theirs}" && ', theirs,
             (0o666, NOBODY, NOBODY, b"their file\n")),
            ("a file of the user's", "", notes, (0o600, 0, 4242, b"the user's notes")),
        ]:
            with self.subTest(name):
                for entry in os.listdir(shared):
                    os.remove(os.path.join(shared, entry))
                for entry in ("waiting", "go"):
                    if os.path.exists(os.path.join(self.stub_dir, entry)):
                        os.remove(os.path.join(self.stub_dir, entry))
                with open(out, "wb") as f:
                    f.write(b"the earlier video")
                os.chmod(out, 0o640)
                umask = os.umask(0o022)  # the program's
                r = self.export(out, env={"FFMPEG": self.gated_stub()})
                os.umask(umask)
                self.wait_until_waiting(r)
                swap = make + f'mv "{out}" "{out}.aside" && ln -s "{linked}" "{out}"'
                subprocess.run(["sh", "-c", swap], user=NOBODY, group=NOBODY, check=True)
                self.release_stub()
                self.assertEqual(r.finish(), 0, r.log())
                st = os.lstat(out)
                self.assertTrue(stat.S_ISREG(st.st_mode), r.log())
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), STUB_VIDEO)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid), (0o644, os.getegid()), r.log())
                st = os.stat(linked)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), stays[:3])
                with open(linked, "rb") as f:
                    self.assertEqual(f.read(), stays[3])

    def test_an_encoder_that_renames_its_file_into_place_has_its_video_put_in_place(self):
        # As `ffmpeg ... "$tmp" && mv "$tmp" "$out"`: the stand-in writes a
        # name of its own beside the one it was given, then renames it there.
        wrapper = self.script("ffmpeg-renaming", f"""#!/bin/sh
for out; do :; done
out=${{out#file:}}
tmp="$out.writing"
n=$#
i=0
for a; do
    i=$((i + 1))
    if [ $i -lt $n ]; then set -- "$@" "$a"; else set -- "$@" "$tmp"; fi
done
shift $n
"{self.stub}" "$@" && mv "$tmp" "$out"
""")
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, env={"FFMPEG": wrapper})
        self.assertEqual(r.finish(), 0, r.log())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO)
        self.assertEqual(partials(out), [], r.log())
        r.wait_for(rf"export: wrote {re.escape(out)} \(120 frames handed to the encoder, 0\.0 MB\)")

    def test_the_video_is_on_disk_before_it_takes_the_outputs_place(self):
        # The file calls of the program and its helpers, traced: the process
        # that renames the video over the output has flushed the descriptor it
        # opened the video with before the rename.
        trace = self.home.path("trace")
        traced = self.script("traced", f'#!/bin/sh\nexec strace -f -qq -o "{trace}" '
                             f'-e trace=openat,fsync,fdatasync,close,renameat,renameat2,rename "{BINARY}" "$@"\n')
        out = earlier_file(self.home.path("o.mp4"))
        r = self.export(out, binary=traced)
        self.assertEqual(r.finish(), 0, r.log())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STUB_VIDEO)
        with open(self.stub_dir + "/pid") as f:
            encoder = f.read().strip()
        video, flushed, renamed = {}, {}, []  # by process
        pending = {}  # a call another thread's line cut in two, by thread
        for line in open(trace):
            pid, call = line.rstrip("\n").split(None, 1)
            if pid == encoder:
                continue
            if call.endswith(" <unfinished ...>"):
                pending[pid] = call[: -len(" <unfinished ...>")]
                continue
            resumed = re.match(r"<\.\.\. \w+ resumed>(.*)$", call)
            if resumed:
                call = pending.pop(pid, "") + resumed.group(1)
            m = re.match(r'openat\(\d+, "partial\.mp4", O_RDWR.*\)\s+= (\d+)$', call)
            if m:
                video.setdefault(pid, set()).add(m.group(1))
                continue
            m = re.match(r"(fsync|fdatasync|close)\((\d+)\)\s+= 0", call)
            if m and m.group(2) in video.get(pid, ()):
                if m.group(1) == "close":
                    video[pid].discard(m.group(2))
                    flushed.setdefault(pid, set()).discard(m.group(2))
                else:
                    flushed.setdefault(pid, set()).add(m.group(2))
                continue
            if re.match(rf'renameat2?\(\d+, "partial\.mp4", \d+, "{re.escape(os.path.basename(out))}".*\)\s+= 0', call):
                renamed.append(flushed.get(pid, set()) & video.get(pid, set()))
        self.assertEqual(len(renamed), 1, open(trace).read()[-4000:])
        self.assertTrue(renamed[0], "the video was renamed over the output before it was flushed")

if __name__ == "__main__":
    unittest.main(verbosity=2)
