#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_theme: the nine built-in preset documents as
embedded in libs/themes/src/pack.cpp, plus small documents that reach the
reader's other paths (records as arrays, enumeration tables, wide numbers).
Every seed in the folder, these and the ones kept by hand, also gets a copy with
a UTF-8 byte-order mark in front ("bom-NAME"), since the mark changes how the
first line is read."""
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent
source = (root / "libs/themes/src/pack.cpp").read_text()
out = root / "fuzz/seeds/fuzz_theme"
out.mkdir(parents=True, exist_ok=True)

for name, text in re.findall(r'constexpr std::string_view k(\w+) = R"\((.*?)\)";', source, re.S):
    (out / f"preset-{name.lower()}.toml").write_text(text)

extra = {
    "arrays.toml": 'framing = [5.0, 0.1, 36, 96, 7]\nbloom = [0.5]\nambient = 1979-05-27\n',
    "enum-tables.toml": '[notes]\nshape = { outlined = {} }\n[keyboard]\nskin = { modelled = [] }\n',
    "numbers.toml": 'x = 18446744073709551615\ny = -170141183460469231731687303715884105728\n'
                    '[notes]\nradius = 1e300\ncore = nan\n[particles]\ncount = 4294967295\n',
    "colours.toml": '[colors]\nchannels = [[255, 128, 0, 255], [-0.0, 0.5, 1.5, 1]]\nstops = []\n',
    "dotted.toml": 'notes.labels.size = 30\nkeyboard = { labels = { show = true, ink = "black" } }\n',
}
for name, text in extra.items():
    (out / name).write_text(text)

# A copy is "bom-" and the name of a seed beside it; anything else is a seed.
mark = b"\xef\xbb\xbf"
for seed in sorted(out.iterdir()):
    if seed.name.startswith("bom-") and (out / seed.name[4:]).exists():
        continue
    (out / f"bom-{seed.name}").write_bytes(mark + seed.read_bytes())
