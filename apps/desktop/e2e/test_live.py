#!/usr/bin/python3
"""End-to-end: live input on a machine without a MIDI sequencer (on a virtual X server of its own, xvfb.sh)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Case, small_midi  # noqa: E402


class NoSequencer(Case):
    def test_reports_the_missing_midi_system_and_keeps_drawing(self):
        midi = small_midi(self.home.path("small.mid"))
        r = self.run_program(midi, env={"MIDI_DEVICE": "keys", "TARVO_MIDI_LOOP": "loop"})
        r.wait_for(r"desktop::live: live: MIDI system unavailable: \S")
        # Frames keep coming after the error, and the keys that need live input do nothing harmful.
        r.wait_for(r"frames: [1-9][0-9]* in ")
        wid = r.window()
        r.keys(wid, "ctrl+r", "Up")
        r.wait_for(r"frames: [1-9][0-9]* in ")
        r.close_window(wid)
        self.assertEqual(r.finish(), 0, r.log())
        log = r.log()
        self.assertNotIn("live: MIDI client", log)  # no live input was set up
        self.assertNotIn("TARVO_MIDI_LOOP: a thread", log)
        self.assertNotIn("live: latency offset", log)
        self.assertNotIn("record: ", log)


if __name__ == "__main__":
    unittest.main()
