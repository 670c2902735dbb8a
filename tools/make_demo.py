#!/usr/bin/python3
"""Writes assets/demo.mid: the first sixteen bars of the Minuet in G major from
the 1725 notebook (public domain), arranged for two hands, as a format 1 file.

Run with Debian's interpreter (it has python3-mido): /usr/bin/python3 tools/make_demo.py
"""
import os
import sys

import mido

TPQ = 480
Q = TPQ
E = TPQ // 2
H = TPQ * 2
DH = TPQ * 3

NOTE = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def pitch(name):
    """'F#4' -> 66 (C4 = 60)."""
    step, rest = name[0], name[1:]
    sharp = rest.startswith("#")
    octave = int(rest[1:] if sharp else rest)
    return 12 * (octave + 1) + NOTE[step] + (1 if sharp else 0)


RIGHT = [
    ("D5", Q), ("G4", E), ("A4", E), ("B4", E), ("C5", E),
    ("D5", Q), ("G4", Q), ("G4", Q),
    ("E5", Q), ("C5", E), ("D5", E), ("E5", E), ("F#5", E),
    ("G5", Q), ("G4", Q), ("G4", Q),
    ("C5", Q), ("D5", E), ("C5", E), ("B4", E), ("A4", E),
    ("B4", Q), ("C5", E), ("B4", E), ("A4", E), ("G4", E),
    ("F#4", Q), ("G4", E), ("A4", E), ("B4", E), ("G4", E),
    ("A4", DH),
    ("D5", Q), ("G4", E), ("A4", E), ("B4", E), ("C5", E),
    ("D5", Q), ("G4", Q), ("G4", Q),
    ("E5", Q), ("C5", E), ("D5", E), ("E5", E), ("F#5", E),
    ("G5", Q), ("G4", Q), ("G4", Q),
    ("C5", Q), ("D5", E), ("C5", E), ("B4", E), ("A4", E),
    ("B4", Q), ("C5", E), ("B4", E), ("A4", E), ("G4", E),
    ("A4", Q), ("B4", E), ("A4", E), ("G4", E), ("F#4", E),
    ("G4", DH),
]

LEFT = [
    ("G3", H), ("A3", Q),
    ("B3", DH),
    ("C4", DH),
    ("B3", DH),
    ("A3", DH),
    ("G3", DH),
    ("D4", Q), ("B3", Q), ("G3", Q),
    ("D4", Q), ("D3", E), ("C4", E), ("B3", E), ("A3", E),
    ("B3", H), ("A3", Q),
    ("G3", Q), ("B3", Q), ("G3", Q),
    ("C4", DH),
    ("B3", Q), ("C4", E), ("B3", E), ("A3", E), ("G3", E),
    ("A3", H), ("F#3", Q),
    ("G3", H), ("B3", Q),
    ("C4", Q), ("D4", Q), ("D3", Q),
    ("G3", H), ("G2", Q),
]


def voice(notes, channel, velocity, name):
    track = mido.MidiTrack()
    track.append(mido.MetaMessage("track_name", name=name, time=0))
    track.append(mido.Message("program_change", channel=channel, program=0, time=0))
    gap = 0
    for note, length in notes:
        # Slightly detached playing: each note sounds for 90 % of its value.
        sound = length * 9 // 10
        track.append(mido.Message("note_on", channel=channel, note=pitch(note), velocity=velocity, time=gap))
        track.append(mido.Message("note_off", channel=channel, note=pitch(note), velocity=0, time=sound))
        gap = length - sound
    track.append(mido.MetaMessage("end_of_track", time=gap))
    return track


def pedal(bars):
    """Sustain pedal held through the last bar of each half."""
    track = mido.MidiTrack()
    track.append(mido.MetaMessage("track_name", name="Pedal", time=0))
    now = 0
    for bar in bars:
        down = (bar - 1) * DH
        track.append(mido.Message("control_change", channel=0, control=64, value=127, time=down - now))
        track.append(mido.Message("control_change", channel=0, control=64, value=0, time=DH - 10))
        now = down + DH - 10
    track.append(mido.MetaMessage("end_of_track", time=0))
    return track


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "assets", "demo.mid")
    assert sum(n[1] for n in RIGHT) == 16 * DH, "right hand must fill 16 bars"
    assert sum(n[1] for n in LEFT) == 16 * DH, "left hand must fill 16 bars"
    mid = mido.MidiFile(type=1, ticks_per_beat=TPQ)
    conductor = mido.MidiTrack()
    conductor.append(mido.MetaMessage("track_name", name="Minuet in G", time=0))
    conductor.append(mido.MetaMessage("time_signature", numerator=3, denominator=4, time=0))
    conductor.append(mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(112), time=0))
    conductor.append(mido.MetaMessage("end_of_track", time=16 * DH))
    mid.tracks.append(conductor)
    mid.tracks.append(voice(RIGHT, 0, 84, "Right hand"))
    mid.tracks.append(voice(LEFT, 1, 68, "Left hand"))
    mid.tracks.append(pedal([8, 16]))
    mid.save(out)


if __name__ == "__main__":
    main()
