#!/usr/bin/python3
"""End-to-end test of TARVO_EXPORT_CANCEL_ON, the file whose arrival presses an
export's Cancel, on a share that stops answering (bindfs, its daemon stopped,
nothing cached): a helper process looks for the file, so the window draws on
while the share holds every look and no thread of the program waits for it;
once the share answers with the file there, Cancel is pressed.

Needs root, /dev/fuse and bindfs; skipped otherwise."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
# setUpModule makes this process the subreaper of what the program leaves running.
from harness import (DRAWN, FAST, HELPER, SINE, THEME, UNCACHED, WAIT, Case, Share, helpers_at_work,  # noqa: E402,F401
                     reap_children, setUpModule, small_midi, wait_unheld, waits_for_fuse)


class CancelHook(Case):
    def setUp(self):
        super().setUp()
        # Last of the clean-ups: the helper held by the share ends once it answers.
        self.addCleanup(reap_children)
        self.share = Share(*UNCACHED)
        self.addCleanup(self.share.remove)

    def test_the_window_draws_on_while_the_file_is_looked_for_on_a_stopped_share(self):
        mark = os.path.join(self.share.folder, "cancel")
        theme = self.home.path("short.toml")
        with open(theme, "w") as f:
            f.write(THEME)
        stub, stub_dir = self.encoder_stub()
        midi = small_midi(self.home.path("short.mid"), notes=((60, 0.0, 0.5),))
        # The encoder takes no frame: the export runs until its Cancel.
        r = self.run_program(midi, "--theme", theme, "--export", self.home.path("o.mp4"), "--soundfont", SINE,
                             env=dict(FAST, FFMPEG=stub, STUB_DIR=stub_dir, STUB_MODE="stall",
                                      TARVO_EXPORT_CANCEL_ON=mark))
        r.wait_for(r"export: sound rendered ")
        self.share.stop()
        r.skip_seen()
        for _ in range(2):
            wait_unheld(self, r, DRAWN, waits_for_fuse, "the stopped share")
        # The look went to the share, and waits there.
        deadline = time.monotonic() + WAIT
        while not any(waits_for_fuse(pid) for pid in helpers_at_work((HELPER,))):
            self.assertLess(time.monotonic(), deadline, "no helper looks at the share; the log:\n" + r.log())
            time.sleep(0.05)
        self.assertNotRegex(r.log(), r"TARVO_EXPORT_CANCEL_ON")
        # Made behind the share's back: the look that waits sees it once the share answers.
        with open(os.path.join(self.share.source, "cancel"), "w"):
            pass
        self.share.resume()
        r.wait_for(r"TARVO_EXPORT_CANCEL_ON: Cancel pressed$")
        r.wait_for(r"export: cancelled at frame \d+/\d+, ffmpeg stopped, ")
        # A command-line export cancelled from its window made no video.
        self.assertEqual(r.finish(), 1, r.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
