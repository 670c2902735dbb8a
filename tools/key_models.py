#!/usr/bin/python3
"""Writes the five key models of the modelled keyboard as glTF 2.0 binary files.

Usage: tools/key_models.py OUTPUT_DIR

The files are committed in libs/render/models/ and embedded in the program; a
test of the render library runs this script again and compares the bytes, so
the two can never drift apart. The output is fully deterministic.

Model space (millimetres): x across the keyboard (towards higher keys), y up
from the underside, z along the key from its back end towards the player. The
origin is the back bottom edge, at the centre of the key's back part. Every
triangle winds counter-clockwise seen from outside the solid.
"""

import json
import math
import os
import struct
import sys

NAMES = ["white-none", "white-left", "white-right", "white-both", "black"]

# White key profile seen along x: top at 20, a 1 mm lip overhanging the body's
# front face (z = 149) by 2 mm, front of the lip at z = 151.
TOP = 20.0
LIP = 19.0
BODY_FRONT = 149.0
FRONT = 151.0
NOTCH = 101.003  # depth of the cut a black key sits in
# (z, y) corners of the side faces, starting at the back top corner: a fan from
# there stays inside the outline (the corner under the lip is reflex).
SIDE_PROFILE = [(0.0, TOP), (0.0, 0.0), (BODY_FRONT, 0.0), (BODY_FRONT, LIP), (FRONT, LIP), (FRONT, TOP)]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def shortest(v):
    """Shortest decimal text that reads back as the same 32-bit float."""
    v = f32(v)
    if v == int(v) and abs(v) < 1e7:
        return float(int(v))
    for digits in range(1, 10):
        text = "%.*g" % (digits, v)
        if f32(float(text)) == v:
            return float(text)
    return v


class Builder:
    def __init__(self):
        self.positions = []
        self.normals = []
        self.indices = []

    def vertex(self, p, n):
        self.positions.append(tuple(f32(c) for c in p))
        self.normals.append(tuple(f32(c) for c in n))
        return len(self.positions) - 1

    def triangle(self, a, b, c):
        """Adds a triangle over existing vertices, wound so that its face
        normal agrees with the vertex normals (outward)."""
        pa, pb, pc = self.positions[a], self.positions[b], self.positions[c]
        face = cross(sub(pb, pa), sub(pc, pa))
        avg = [self.normals[a][i] + self.normals[b][i] + self.normals[c][i] for i in range(3)]
        if dot(face, avg) < 0:
            b, c = c, b
        self.indices += [a, b, c]

    def polygon(self, corners, normal):
        """A flat convex polygon with its own vertices, fanned from the first."""
        ids = [self.vertex(p, normal) for p in corners]
        for i in range(1, len(ids) - 1):
            self.triangle(ids[0], ids[i], ids[i + 1])

    def centre_fan(self, corners, centre, normal):
        """A flat convex polygon fanned from an extra centre vertex."""
        ids = [self.vertex(p, normal) for p in corners]
        mid = self.vertex(centre, normal)
        for i in range(len(ids)):
            self.triangle(mid, ids[i], ids[(i + 1) % len(ids)])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def normalise(v):
    length = math.sqrt(dot(v, v))
    return (v[0] / length, v[1] / length, v[2] / length)


def box_face(b, x0, x1, y0, y1, z0, z1, normal):
    """An axis-aligned rectangle (one of the ranges is a single value)."""
    if x0 == x1:
        corners = [(x0, y0, z0), (x0, y1, z0), (x0, y1, z1), (x0, y0, z1)]
    elif y0 == y1:
        corners = [(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)]
    else:
        corners = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0)]
    b.polygon(corners, normal)


def side_profile(b, x, z_from, facing):
    """A side face with the white key's profile, from z_from to the front."""
    corners = [(x, y, max(z, z_from)) for (z, y) in SIDE_PROFILE]
    # The profile starts at the back; a side face that starts at the notch
    # keeps the same six corners, its back edge moved to z_from.
    b.polygon(corners, (facing, 0.0, 0.0))


def white(back_left, back_right, front_left, front_right):
    """A flat-shaded white key. The back part spans back_left..back_right
    (z 0..NOTCH), the front part front_left..front_right (z NOTCH..151); where
    they differ the step leaves a notch for a black key."""
    b = Builder()
    notch_left = front_left < back_left
    notch_right = front_right > back_right

    def footprint(front_z):
        # Outline seen from above, counter-clockwise from the back left corner.
        pts = [(back_left, 0.0), (back_right, 0.0)]
        if notch_right:
            pts += [(back_right, NOTCH), (front_right, NOTCH)]
        pts += [(front_right, front_z), (front_left, front_z)]
        if notch_left:
            pts += [(front_left, NOTCH), (back_left, NOTCH)]
        return pts

    # Top and bottom: the outline fanned from the back left corner is convex
    # only for a plain key, so split the notched outline into the back strip
    # and the front part explicitly.
    for y, front_z, ny in ((TOP, FRONT, 1.0), (0.0, BODY_FRONT, -1.0)):
        outline = footprint(front_z)
        if not (notch_left or notch_right):
            b.polygon([(x, y, z) for (x, z) in outline], (0.0, ny, 0.0))
            continue
        ids = [b.vertex((x, y, z), (0.0, ny, 0.0)) for (x, z) in outline]
        at = {pt: i for pt, i in zip(outline, ids)}
        back_l, back_r = at[(back_left, 0.0)], at[(back_right, 0.0)]
        fr_l, fr_r = at[(front_left, front_z)], at[(front_right, front_z)]
        # Back part: the back edge up to the notch line (its corners on the
        # notch line are outline points where a notch exists).
        nl = at[(back_left, NOTCH)] if notch_left else None
        nr = at[(back_right, NOTCH)] if notch_right else None
        if notch_left and notch_right:
            b.triangle(back_l, back_r, nr)
            b.triangle(back_l, nr, nl)
            fl, frr = at[(front_left, NOTCH)], at[(front_right, NOTCH)]
            b.triangle(fl, nl, fr_l)
            b.triangle(nl, nr, fr_l)
            b.triangle(nr, fr_r, fr_l)
            b.triangle(nr, frr, fr_r)
        elif notch_left:
            fl = at[(front_left, NOTCH)]
            b.triangle(back_l, back_r, fr_r)
            b.triangle(back_l, fr_r, nl)
            b.triangle(nl, fr_r, fr_l)
            b.triangle(nl, fr_l, fl)
        else:
            frr = at[(front_right, NOTCH)]
            b.triangle(back_l, back_r, nr)
            b.triangle(back_l, nr, fr_l)
            b.triangle(nr, frr, fr_r)
            b.triangle(nr, fr_r, fr_l)

    box_face(b, back_left, back_right, 0.0, TOP, 0.0, 0.0, (0.0, 0.0, -1.0))  # back
    box_face(b, front_left, front_right, 0.0, LIP, BODY_FRONT, BODY_FRONT, (0.0, 0.0, 1.0))  # body front
    box_face(b, front_left, front_right, LIP, TOP, FRONT, FRONT, (0.0, 0.0, 1.0))  # lip front
    box_face(b, front_left, front_right, LIP, LIP, BODY_FRONT, FRONT, (0.0, -1.0, 0.0))  # lip underside

    side_profile(b, front_left, NOTCH if notch_left else 0.0, -1.0)
    side_profile(b, front_right, NOTCH if notch_right else 0.0, 1.0)
    if notch_left:
        box_face(b, back_left, back_left, 0.0, TOP, 0.0, NOTCH, (-1.0, 0.0, 0.0))
        box_face(b, front_left, back_left, 0.0, TOP, NOTCH, NOTCH, (0.0, 0.0, -1.0))
    if notch_right:
        box_face(b, back_right, back_right, 0.0, TOP, 0.0, NOTCH, (1.0, 0.0, 0.0))
        box_face(b, back_right, front_right, 0.0, TOP, NOTCH, NOTCH, (0.0, 0.0, -1.0))
    return b


# Black key: 12 mm wide at the base, vertical sides up to about 22 mm that
# slope in to a 9 mm top at about 32 mm; the top falls in a rounded front edge
# onto a vertical front face 20 mm high.
BLACK_HALF = 6.0
BLACK_TOP_HALF = 4.5
BLACK_FRONT = 101.0002
PEAK = 32.001


def black_rings():
    """(z, top height) of each cross-section, back to front."""
    rings = []
    long_segments = 17
    for i in range(long_segments + 1):
        z = 96.5 * i / long_segments
        # 31.96 at the back end, rising to the peak within the first 40 mm.
        rise = math.sin(min(z / 40.0, 1.0) * math.pi / 2)
        rings.append((z, PEAK if rise >= 1.0 else 31.96 + (PEAK - 31.96) * rise))
    # The rounded front edge.
    rings += [(98.2, 30.6), (99.7, 23.7), (100.6, 21.0), (BLACK_FRONT, 20.0)]
    return rings


def black_profile(top):
    """Cross-section from the bottom left corner over the top to the bottom
    right corner, scaled with the top height."""
    k = top / PEAK
    h = BLACK_HALF
    return [(-h, 0.0), (-h, 22.0 * k), (-5.3, 28.5 * k), (-BLACK_TOP_HALF, top),
            (BLACK_TOP_HALF, top), (5.3, 28.5 * k), (h, 22.0 * k), (h, 0.0)]


def black():
    b = Builder()
    rings = black_rings()
    grid = [[(x, y, z) for (x, y) in black_profile(top)] for (z, top) in rings]
    rows, cols = len(grid), len(grid[0])

    # Smooth normals of the side surface: the sum of the face normals of the
    # grid cells around each point.
    def cell_normal(r, c):
        p00, p01 = grid[r][c], grid[r][c + 1]
        p10, p11 = grid[r + 1][c], grid[r + 1][c + 1]
        n = cross(sub(p01, p10), sub(p11, p00))
        # Outward is away from the key's centre line, upwards at the top.
        mid = [(p00[i] + p11[i]) / 2 for i in range(3)]
        if dot(n, (mid[0], mid[1] - 10.0, 0.0)) < 0:
            n = (-n[0], -n[1], -n[2])
        return normalise(n)

    cells = [[cell_normal(r, c) for c in range(cols - 1)] for r in range(rows - 1)]
    normals = []
    for r in range(rows):
        row = []
        for c in range(cols):
            acc = [0.0, 0.0, 0.0]
            for rr in (r - 1, r):
                for cc in (c - 1, c):
                    if 0 <= rr < rows - 1 and 0 <= cc < cols - 1:
                        acc = [acc[i] + cells[rr][cc][i] for i in range(3)]
            if c in (0, cols - 1):
                # The bottom corners of the sides point straight out sideways.
                acc = [acc[0], 0.0, acc[2]]
            row.append(normalise(acc))
        normals.append(row)

    # The side surface: a quad per cell with its own corners; the cells of the
    # rounded front edge above the vertical sides curve both ways and are cut
    # into separate triangles.
    front_rows = 4
    for r in range(rows - 1):
        curved = r >= rows - 1 - front_rows
        for c in range(cols - 1):
            corners = [(r, c), (r, c + 1), (r + 1, c + 1), (r + 1, c)]
            if curved and c not in (0, cols - 2):
                for tri in ((0, 1, 2), (0, 2, 3)):
                    ids = [b.vertex(grid[corners[i][0]][corners[i][1]], normals[corners[i][0]][corners[i][1]]) for i in tri]
                    b.triangle(*ids)
            else:
                ids = [b.vertex(grid[rr][cc], normals[rr][cc]) for (rr, cc) in corners]
                b.triangle(ids[0], ids[1], ids[2])
                b.triangle(ids[0], ids[2], ids[3])

    # The flat bottom, one strip per cell row so its edges meet the sides'.
    for r in range(rows - 1):
        z0, z1 = rings[r][0], rings[r + 1][0]
        ids = [b.vertex(p, (0.0, -1.0, 0.0)) for p in
               [(-BLACK_HALF, 0.0, z0), (BLACK_HALF, 0.0, z0), (BLACK_HALF, 0.0, z1), (-BLACK_HALF, 0.0, z1)]]
        b.triangle(ids[0], ids[1], ids[2])
        b.triangle(ids[0], ids[2], ids[3])

    b.polygon(grid[0], (0.0, 0.0, -1.0))  # flat back
    front_top = rings[-1][1]
    b.centre_fan(grid[-1], (0.0, front_top / 2, BLACK_FRONT), (0.0, 0.0, 1.0))  # front face
    return b


def build(index):
    if index == 0:
        return white(-11.25, 11.25, -11.25, 11.25)
    if index == 1:
        return white(-6.936, 6.936, -15.564, 6.936)
    if index == 2:
        return white(-6.936, 6.936, -6.936, 15.564)
    if index == 3:
        return white(-7.535, 7.535, -11.238, 11.263)
    return black()


def glb(name, b):
    count = len(b.positions)
    pos = b"".join(struct.pack("<3f", *p) for p in b.positions)
    nrm = b"".join(struct.pack("<3f", *n) for n in b.normals)
    idx = b"".join(struct.pack("<H", i) for i in b.indices)
    binary = pos + nrm + idx
    assert len(binary) % 4 == 0
    lo = [shortest(min(p[i] for p in b.positions)) for i in range(3)]
    hi = [shortest(max(p[i] for p in b.positions)) for i in range(3)]
    doc = {
        "asset": {"version": "2.0", "generator": "nivra tools/key_models.py"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": [{"name": name, "mesh": 0}],
        "meshes": [{"name": name, "primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2}]}],
        "buffers": [{"byteLength": len(binary)}],
        "bufferViews": [
            {"buffer": 0, "byteOffset": 0, "byteLength": len(pos), "target": 34962},
            {"buffer": 0, "byteOffset": len(pos), "byteLength": len(nrm), "target": 34962},
            {"buffer": 0, "byteOffset": len(pos) + len(nrm), "byteLength": len(idx), "target": 34963},
        ],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": count, "type": "VEC3", "min": lo, "max": hi},
            {"bufferView": 1, "componentType": 5126, "count": count, "type": "VEC3"},
            {"bufferView": 2, "componentType": 5123, "count": len(b.indices), "type": "SCALAR"},
        ],
    }
    text = json.dumps(doc, separators=(",", ":")).encode("ascii")
    text += b" " * (-len(text) % 4)
    total = 12 + 8 + len(text) + 8 + len(binary)
    return (struct.pack("<III", 0x46546C67, 2, total)
            + struct.pack("<II", len(text), 0x4E4F534A) + text
            + struct.pack("<II", len(binary), 0x004E4942) + binary)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: key_models.py OUTPUT_DIR\n")
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, name in enumerate(NAMES):
        with open(os.path.join(out, name + ".glb"), "wb") as f:
            f.write(glb(name, build(i)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
