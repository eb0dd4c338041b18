#!/usr/bin/python3
"""Makes the decoder's test streams with the xz tool.

Usage: make_streams.py OUTDIR SUITE_DIR

Writes the inputs, one .xz per case, cases.txt (name, stream, expected
output, expected message) and the first-stream outputs of the peer suite.
Inputs are generated from a fixed seed, so every run makes the same bytes.
"""
import os
import random
import subprocess
import sys

out, suite = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
rng = random.Random(20260101)

UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"


def arm_code(n):
    """Bytes that look like A32 code: BL instructions among other words and a
    little text, so that the branch filter has work and matches are found."""
    words = []
    strings = [b"Uncompressing ", b"device tree ", b"memory@", b"cpu%d ", b"\x00\x00\x00\x00"]
    while len(words) * 4 < n:
        r = rng.random()
        if r < 0.18:
            words.append(rng.randrange(0, 1 << 24).to_bytes(3, "little") + b"\xeb")
        elif r < 0.5:
            words.append(rng.choice([b"\x00\x00\xa0\xe1", b"\x04\xe0\x2d\xe5", b"\x1e\xff\x2f\xe1",
                                     b"\x00\x30\x93\xe5", b"\x01\x20\x82\xe2"]))
        elif r < 0.6:
            words.append(rng.choice(strings)[:4].ljust(4, b"\x00"))
        else:
            words.append(rng.randrange(0, 1 << 32).to_bytes(4, "little") if rng.random() < 0.3
                         else (0xe5900000 | rng.randrange(0, 1 << 16)).to_bytes(4, "little"))
    return b"".join(words)[:n]


def text(n):
    vocab = b"the kernel image is unpacked in place and entered with its boot registers".split()
    parts = []
    size = 0
    while size < n:
        w = rng.choice(vocab) + (b"\n" if rng.random() < 0.1 else b" ")
        parts.append(w)
        size += len(w)
    return b"".join(parts)[:n]


def write(name, data):
    path = os.path.join(out, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


inputs = {
    "code.bin": arm_code(200_000),
    "text.bin": text(150_000),
    "random.bin": rng.randbytes(300_000),
    "empty.bin": b"",
    "tiny.bin": b"A",
    "ten.bin": bytes(range(10)),
    "small-code.bin": arm_code(96),
    "small-text.bin": text(1500),
}
# The carried kernel's size: code and text with long repeats.
big = bytearray()
while len(big) < 21_578_468:
    big += arm_code(1 << 20) if rng.random() < 0.7 else text(1 << 19)
inputs["kernel.bin"] = bytes(big[:21_578_468])
for name, data in inputs.items():
    if not os.path.exists(os.path.join(out, name)):
        write(name, data)

cases = []  # (name, stream file, expected output file or "-", message or "")


def xz(name, src, *args, expect=None, message=""):
    dst = os.path.join(out, name + ".xz")
    if not os.path.exists(dst):
        with open(os.path.join(out, src), "rb") as f, open(dst + ".tmp", "wb") as g:
            subprocess.run(["xz", "-c", "-T1", *args], stdin=f, stdout=g, check=True)
        os.replace(dst + ".tmp", dst)
    cases.append((name, name + ".xz", expect if expect is not None else src, message))
    return dst


for p in range(10):
    xz(f"preset-{p}", "code.bin", "--check=crc32", f"-{p}")
xz("preset-9e", "code.bin", "--check=crc32", "-9e")
xz("preset-0e-text", "text.bin", "--check=crc32", "-0e")
for d in ["4KiB", "6KiB", "64KiB", "1MiB", "64MiB"]:
    xz(f"dict-{d}", "text.bin", "--check=crc32", f"--lzma2=preset=6,dict={d}")
for lclppb in ["lc=0,lp=4,pb=4", "lc=4,lp=0,pb=0", "lc=0,lp=0,pb=0", "lc=1,lp=3,pb=1", "lc=2,lp=2,pb=3"]:
    xz("props-" + lclppb.replace(",", "-").replace("=", ""), "code.bin", "--check=crc32", f"--lzma2={lclppb}")
xz("arm", "code.bin", "--check=crc32", "--arm", "--lzma2=preset=6")
xz("arm-text", "text.bin", "--check=crc32", "--arm", "--lzma2=preset=1")
xz("arm-ten", "ten.bin", "--check=crc32", "--arm", "--lzma2=preset=6")
xz("check-none", "code.bin", "--check=none", "-6")
xz("check-none-arm", "code.bin", "--check=none", "--arm", "--lzma2=preset=6")
xz("blocks", "text.bin", "--check=crc32", "-6", "--block-size=4096")
xz("blocks-arm", "code.bin", "--check=crc32", "--arm", "--lzma2=preset=6", "--block-size=65537")
xz("incompressible", "random.bin", "--check=crc32", "-6")
xz("incompressible-blocks", "random.bin", "--check=crc32", "-6", "--block-size=100000")
xz("empty", "empty.bin", "--check=crc32")
xz("empty-none", "empty.bin", "--check=none")
xz("tiny", "tiny.bin", "--check=crc32")
xz("check-crc64", "code.bin", "--check=crc64", expect="-", message=UNSUPPORTED)
xz("check-sha256", "code.bin", "--check=sha256", expect="-", message=UNSUPPORTED)
xz("small-arm", "small-code.bin", "--check=crc32", "--arm", "--lzma2=preset=6")
xz("small-text", "small-text.bin", "--check=crc32", "--lzma2=preset=6")
xz("kernel", "kernel.bin", "--check=crc32", "--arm", "--lzma2=preset=6,dict=32MiB")

# A whole stream followed by Stream Padding, or by a second stream: only the
# first stream is decoded.
first = open(os.path.join(out, "preset-1.xz"), "rb").read()
second = open(os.path.join(out, "tiny.xz"), "rb").read()
write("padded.xz", first + bytes(8))
cases.append(("padded", "padded.xz", "code.bin", ""))
write("two-streams.xz", first + second)
cases.append(("two-streams", "two-streams.xz", "code.bin", ""))
write("size-word.xz", first + (200_000).to_bytes(4, "little"))
cases.append(("size-word", "size-word.xz", "code.bin", ""))

with open(os.path.join(out, "cases.txt"), "w") as f:
    for c in cases:
        f.write("|".join(c) + "\n")

# Reference outputs of the peer suite: the first stream only, by the xz tool.
# Without the suite there are none, and its test skips.
ref = os.path.join(out, "suite")
os.makedirs(ref, exist_ok=True)
if not os.path.isdir(suite):
    print(f"make_streams.py: {suite} is absent: no reference outputs of the peer suite")
    sys.exit(0)
names = sorted(n for n in os.listdir(suite) if n.endswith(".xz"))
with open(os.path.join(ref, "files.txt"), "w") as f:
    f.write("".join(n + "\n" for n in names))
for name in names:
    with open(os.path.join(suite, name), "rb") as f:
        r = subprocess.run(["xz", "-dc", "--single-stream", "-T1"], stdin=f, capture_output=True)
    if r.returncode == 0:
        write(os.path.join("suite", name + ".out"), r.stdout)
