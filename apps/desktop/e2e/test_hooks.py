#!/usr/bin/python3
"""End-to-end: the developer hooks the frame loop acts on, with a stand-in
encoder and a stand-in file dialog (on a virtual X server of its own, xvfb.sh)."""
import json
import os
import re
import struct
import sys
import unittest
import wave

sys.path.insert(0, os.path.dirname(__file__))
from harness import Case, children, small_midi  # noqa: E402

FAST = {"TARVO_BLOOM": "off", "TARVO_PARTICLES": "off"}


class ExportPanel(Case):
    def setUp(self):
        super().setUp()
        self.encoder, self.stub_dir = self.encoder_stub()

    def run_hook(self, midi, value, env=None):
        e = {**FAST, "FFMPEG": self.encoder, "STUB_DIR": self.stub_dir, "TARVO_EXPORT_PANEL": value}
        e.update(env or {})
        return self.run_program(midi, env=e)

    def stub_args(self):
        with open(os.path.join(self.stub_dir, "args.json")) as f:
            return json.load(f)

    def tone(self):
        """A tenth of a second of silence: with an audio file the encoder starts at once."""
        path = self.home.path("tone.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(struct.pack("<h", 0) * 4800)
        return path

    def test_run_exports_with_the_audio_named_by_the_environment(self):
        midi = small_midi(self.home.path("a.mid"), notes=((60, 0.0, 0.5),))
        tone = self.tone()
        r = self.run_hook(midi, "run", {"TARVO_EXPORT_AUDIO": tone})
        r.wait_for(r"info +desktop: TARVO_EXPORT_PANEL=run: pressed on the first frame$")
        r.wait_for(r"export: audio " + re.escape(tone) + " muxed as AAC")
        r.wait_for(r"export: wrote .*a\.mp4 \(", timeout=300)  # an export beside a drawn window is slow
        args = self.stub_args()
        self.assertEqual(args[args.index("file:" + tone) - 1], "-i", args)
        # Written beside the output under a temporary name, then put in its place.
        self.assertEqual(args[-1], "file:/proc/self/fd/3/partial.mp4")
        self.assertTrue(os.path.exists(self.home.path("a.mp4")))
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        self.assertNotIn("TARVO_EXPORT_PANEL=run: not run", r.log())

    def test_cancel_starts_the_export_and_presses_cancel_two_seconds_later(self):
        # Ten seconds of notes through an encoder that takes 20 ms a frame: the
        # export cannot end on its own before Cancel is pressed.
        midi = small_midi(self.home.path("long.mid"), notes=((60, 0.0, 10.0),))
        r = self.run_hook(midi, "cancel", {"STUB_MODE": "slow", "TARVO_EXPORT_AUDIO": self.tone()})
        r.wait_for(r"TARVO_EXPORT_PANEL=cancel: pressed on the first frame$")
        r.wait_for(r"export: 1920x1080 at 60 fps, \d+ frames")
        r.wait_for(r"info +desktop: TARVO_EXPORT_PANEL=cancel: Cancel pressed$")
        # What the encoder wrote beside the output, under a temporary name, goes.
        r.wait_for(r"export: cancelled at frame \d+/\d+, ffmpeg stopped, .*long\.mp4\.\d+-[0-9a-f]{8}\.tmp/partial\.mp4 removed$")
        self.assertFalse(os.path.exists(self.home.path("long.mp4")))
        # The encoder was stopped and reaped: the program has no child left. (Not
        # through the stand-in's pid file: a Cancel can come before it is written.)
        self.assertEqual(children(r.proc.pid), [], "the encoder was left behind")
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        self.assertNotIn("export: wrote", r.log())

    def test_save_and_audio_open_their_dialogs_and_take_the_answer(self):
        midi = small_midi(self.home.path("a.mid"))
        sounds = self.home.path("sounds")
        os.mkdir(sounds)
        stubs = self.home.path("bin")
        os.mkdir(stubs)
        args_file = self.home.path("zenity-args")
        answer = self.home.path("picked")
        with open(os.path.join(stubs, "zenity"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {args_file}\ncat {answer}\n")
        os.chmod(os.path.join(stubs, "zenity"), 0o755)
        path = {"PATH": stubs + ":" + os.environ["PATH"]}
        cases = [
            # value, its answer, the lines it logs, the dialog's title and where it starts
            ("save", self.home.path("clip"),
             [r"export: save dialog opened at " + re.escape(self.home.path("a.mp4")) + "$",
              r"export: video will be written to " + re.escape(self.home.path("clip.mp4")) + "$"],
             "--title=Save the video as", "--filename=" + self.home.path("a.mp4")),
            ("audio", os.path.join(sounds, "take two.wav"),
             [r"export: audio dialog opened$",
              r"export: audio picked " + re.escape(os.path.join(sounds, "take two.wav")) + "$"],
             "--title=Choose the audio to mux in", "--filename=" + sounds + "/"),
        ]
        for value, picked, lines, title, start in cases:
            with self.subTest(value):
                with open(answer, "w") as f:
                    f.write(picked + "\n")
                # The audio path from the environment is the audio dialog's starting folder.
                r = self.run_hook(midi, value, {**path, "TARVO_EXPORT_AUDIO": os.path.join(sounds, "first.wav")})
                r.wait_for(rf"TARVO_EXPORT_PANEL={value}: pressed on the first frame$")
                for line in lines:
                    r.wait_for(line)
                with open(args_file) as f:
                    args = f.read().splitlines()
                self.assertEqual(args[:2], ["--file-selection", title])
                self.assertEqual(args[-1], start)
                r.terminate()
                self.assertEqual(r.finish(), 0, r.log())
                self.assertNotIn("export: 1920x1080", r.log())

    def test_a_value_not_in_the_list_only_warns(self):
        midi = small_midi(self.home.path("a.mid"))
        r = self.run_hook(midi, "Run")
        r.wait_for(r"warning +desktop: TARVO_EXPORT_PANEL=Run: not run, cancel, save or audio$")
        r.wait_for(r"info +desktop: TARVO_EXPORT_PANEL=Run: pressed on the first frame$")
        r.wait_for(r"frames: [1-9][0-9]* in ")  # the loop went on past the pass that would have started it
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        # No export line but the start's clean-up of a WAV that another test's
        # run, killed outright, left in the shared temporary folder.
        self.assertNotRegex(r.log(), r"(?m)export: (?!deleted .*, which no run holds any more$)")
        self.assertFalse(os.path.exists(os.path.join(self.stub_dir, "args.json")))


class WithoutMidiSystem(Case):
    def test_record_presses_record_and_stop_and_a_key_above_127_is_refused(self):
        r = self.run_program(env={"TARVO_RECORD": "1", "TARVO_PRESS": "200"})
        r.wait_for(r"live: MIDI system unavailable: ")
        r.wait_for(r"warning +desktop: TARVO_PRESS set: 200 is not a MIDI key \(0\.\.127\), ignored$")
        r.wait_for(r"info +desktop: TARVO_RECORD=1: Record pressed on the first frame$")
        r.wait_for(r"info +desktop: TARVO_RECORD: Stop pressed$")
        r.terminate()
        self.assertEqual(r.finish(), 0, r.log())
        log = r.log()
        self.assertNotIn("pressing key", log)
        self.assertNotIn("record: ", log)  # nothing to record without live input, and nothing written
        self.assertFalse(os.path.exists(self.home.path("Nivra")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
