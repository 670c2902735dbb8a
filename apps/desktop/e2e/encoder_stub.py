"""A stand-in for the encoder program: records its arguments, the start and
size of the audio file it is given, the number and a checksum of every frame
it reads (a CRC-32, which tells frames apart at a fraction of a hash's cost on
8 MB) and the raw bytes of chosen frames, then writes a small output file: the
boxes of a whole MP4 (ftyp, moov, and an mdat holding b"stub video"), too small
to play but whole, and a copy of it as "video" beside its records.
STUB_DIR names where the records go; STUB_MODE chooses a misbehaviour:
"refuse" (exits at once), "crash:N" (exits after N frames), "segv:N" (killed
by SIGSEGV after N frames), "quit:N" (exits 0 after N frames), "full" (leaves
out the moov box, reports a full disk and still exits 0, as ffmpeg does when
its trailer cannot be written), "empty" (writes nothing and exits 0), "junk"
(writes 4 bytes and exits 0), "kill" (kills itself after the last frame), "slow"
(20 ms a frame), "stall" (never reads its input), "trickle" (reads 64 KiB every
5 s, noting the bytes read so far in "read"), "linger" (reads every frame, notes
the end of its input in "ended", then never exits), "hold" (writes its file,
notes "written", then waits for "go" in STUB_DIR before it exits)."""
import json
import os
import resource
import signal
import struct
import sys
import time
import zlib

args = sys.argv[1:]
out_dir = os.environ["STUB_DIR"]
mode = os.environ.get("STUB_MODE", "")
keep = {int(k) for k in os.environ.get("STUB_KEEP", "").split(",") if k}
with open(os.path.join(out_dir, "args.json"), "w") as f:
    json.dump(args, f)
with open(os.path.join(out_dir, "pid"), "w") as f:
    f.write(str(os.getpid()))
inputs = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-i"]
if len(inputs) > 1:
    audio = inputs[1][len("file:"):] if inputs[1].startswith("file:") else inputs[1]
    with open(audio, "rb") as f:
        head = f.read(12)
    with open(os.path.join(out_dir, "audio.json"), "w") as f:
        json.dump({"path": audio, "head": head.hex(), "size": os.path.getsize(audio)}, f)

if mode == "refuse":
    print("stub: refusing this input", file=sys.stderr)
    sys.exit(1)
if mode == "stall":
    while True:
        time.sleep(60)
if mode == "trickle":
    total = 0
    while True:
        total += len(sys.stdin.buffer.raw.read(64 << 10))
        with open(os.path.join(out_dir, "read"), "w") as f:
            f.write(str(total))
        time.sleep(5)

width, height = (int(v) for v in args[args.index("-video_size") + 1].split("x"))
size = width * height * 4
crash_after = int(mode.split(":")[1]) if mode.startswith(("crash:", "segv:", "quit:")) else None
hashes = []
stdin = sys.stdin.buffer
frame = bytearray(size)
while True:
    if crash_after is not None and len(hashes) == crash_after:
        if mode.startswith("quit:"):
            sys.exit(0)
        print("stub: something broke", file=sys.stderr)
        if mode.startswith("segv:"):
            sys.stderr.flush()
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            os.kill(os.getpid(), signal.SIGSEGV)
        print("stub: giving up", file=sys.stderr)
        sys.exit(3)
    got = 0
    while got < size:
        n = stdin.readinto(memoryview(frame)[got:])
        if not n:
            break
        got += n
    if not got:
        break
    if got != size:
        print(f"stub: a partial frame of {got} bytes", file=sys.stderr)
        sys.exit(4)
    if len(hashes) in keep:
        with open(os.path.join(out_dir, f"frame-{len(hashes)}.raw"), "wb") as f:
            f.write(frame)
    hashes.append(f"{zlib.crc32(frame):08x}")
    if mode == "slow":
        time.sleep(0.02)

with open(os.path.join(out_dir, "hashes.json"), "w") as f:
    json.dump(hashes, f)
if mode == "linger":
    with open(os.path.join(out_dir, "ended"), "w") as f:
        f.write(str(len(hashes)))
    while True:
        time.sleep(60)
if mode == "kill":
    os.kill(os.getpid(), signal.SIGKILL)


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


output = args[-1]
if mode == "empty":
    sys.exit(0)
if mode == "junk":
    video = b"stub"
elif mode == "full":
    video = box(b"ftyp", b"isom") + box(b"mdat", b"stub video")
else:
    video = box(b"ftyp", b"isom") + box(b"moov", b"") + box(b"mdat", b"stub video")
with open(output[len("file:"):] if output.startswith("file:") else output, "wb") as f:
    f.write(video)
with open(os.path.join(out_dir, "video"), "wb") as f:
    f.write(video)
if mode == "full":
    print(f"Error writing trailer of {output}: No space left on device", file=sys.stderr)
if mode == "hold":
    with open(os.path.join(out_dir, "written"), "w"):
        pass
    while not os.path.exists(os.path.join(out_dir, "go")):
        time.sleep(0.05)
