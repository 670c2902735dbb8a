#!/usr/bin/python3
"""End-to-end tests of how an export ends on a share that stops answering or
whose server dies: a Cancel from the Export card ends within a few seconds
however long the share is silent, and says what came of the deletion once it
answers; a failure names what stays beside the output.

Needs root, /dev/fuse, bindfs and sshfs with openssh-sftp-server; skipped otherwise."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (DRAWN, ENDS_WITHIN, FAST, SINE, WAIT, SftpShare, Share, ShortPiece, assert_untouched, begun_file,  # noqa: E402,F401
                     earlier_file, helpers_done, reap_children, setUpModule, small_midi, stopped,
                     UNCACHED, wait_unheld, waits_for_fuse, writing_encoder)



class SilentShareEnds(ShortPiece):
    def tearDown(self):
        super().tearDown()
        reap_children()

    def test_a_cancel_from_the_card_on_a_stopped_share_ends_and_says_the_rest_once_it_answers(self):
        share = Share(*UNCACHED)
        self.addCleanup(share.remove)
        midi = small_midi(os.path.join(share.folder, "piece.mid"), notes=((60, 0.0, 0.5),))
        # The card's video is named after the file: beside it, on the share.
        out = earlier_file(os.path.join(share.folder, "piece.mp4"))
        stub, stub_dir = self.stub, self.stub_dir
        cancel = self.home.path("cancel")
        r = self.run_program(midi, "--theme", self.theme, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=stub, STUB_DIR=stub_dir, STUB_MODE="stall",
                                      TARVO_EXPORT_PANEL="run", TARVO_EXPORT_CANCEL_ON=cancel))
        r.wait_for(r"export: \d+x\d+ at 60 fps, ")
        # Encoding: the stand-in runs (and takes no frame, so it still does when Cancel comes).
        deadline = time.monotonic() + WAIT
        while not os.path.exists(os.path.join(stub_dir, "pid")):
            self.assertLess(time.monotonic(), deadline, "the encoder never started; the log:\n" + r.log())
            time.sleep(0.05)
        share.stop()
        with open(cancel, "w"):
            pass
        r.wait_for(r"TARVO_EXPORT_CANCEL_ON: Cancel pressed$")
        # The deletion waits for the share; the cancel ends all the same, and
        # the window draws on.
        partial = wait_unheld(
            self, r, rf"export: cancelled at frame \d+/\d+, ffmpeg stopped, but the partial piece\.mp4 could not be "
            rf"removed yet: ({re.escape(out)}\.\d+-[0-9a-f]{{8}}\.tmp/partial\.mp4) is deleted once the output's "
            r"storage answers$", waits_for_fuse, "the stopped share", timeout=ENDS_WITHIN).group(1)
        self.assertTrue(stopped(share.daemon.pid), "the share answered meanwhile; the log:\n" + r.log())
        r.skip_seen()
        wait_unheld(self, r, DRAWN, waits_for_fuse, "the stopped share")
        share.resume()
        r.wait_for(rf"export: {re.escape(partial)} deleted$")
        helpers_done(self, r)
        assert_untouched(self, out, r)
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())

    def test_a_failure_on_a_share_whose_server_dies_names_what_stays(self):
        share = SftpShare()
        self.addCleanup(share.remove)
        out = os.path.join(share.folder, "x.mp4")
        midi = small_midi(self.home.path("piece.mid"), notes=((60, 0.0, 0.5), (62, 0.5, 30.0)))
        r = self.run_program(midi, "--theme", self.theme, "--export", out, "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=writing_encoder(self.home)))
        begun_file(self, out, r)
        share.server.kill()
        self.assertEqual(r.finish(), 1, r.log())
        r.wait_for(r"export: failed: ")
        # Each thing of the run's that stays on the server is named in the log.
        left = [n for n in os.listdir(share.source) if n.startswith("x.mp4.")]
        self.assertNotEqual(left, [], "nothing stayed: the server's death did not hold the deletion")
        for name in left:
            self.assertRegex(r.log(), rf"export: [^\n]*{re.escape(name)}", f"{name} stays unnamed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
