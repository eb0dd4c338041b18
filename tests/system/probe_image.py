#!/usr/bin/python3
"""Write expectations into a built probe kernel, pad it, and fix its checksum.

The probe kernel (tests/system/probe) starts with a ProbeHeader (layout in
probe/probe_layout.hpp) and holds room for EXPECT_CAPACITY Expectation
records. This module edits those bytes of a built probe without recompiling
it, so a test says what a boot must hand the kernel as data.

Library use (the system tests and the boot-core and UEFI scenarios)::

    from probe_image import ProbeImage, parse_expectations

    probe = ProbeImage.load("build/image/tests/system/probe/probe.bin")
    probe.set_expectations(parse_expectations([
        "mode == svc",              # text fact equals a word
        "cpsr & 0xc0 == 0xc0",      # masked numeric test
        "entry.r0 == 0",
        "entry.r1 == 0x8e0",
        "bootdata == fdt",
        "mem0.base == 0x40000000",
        "chosen.bootargs ~ console=",   # text fact contains
        "chosen.tavik,initrd-start absent",
        "efi.systab exists",
        "sctlr.m == 0",
        "self.base >= 0x40008000", "self.base < 0x48000000",
    ]))
    probe.pad_to(21_578_468)        # real A32 code behind the probe
    probe.save("out/probe.bin")     # finishes (size, checksum) first

Expectation language, one record per text::

    KEY == VALUE | KEY != VALUE         VALUE a number (0x.. or decimal): numeric
                                        test; otherwise the fact must be that text
    KEY & MASK == VALUE | ... != VALUE  numeric, (fact & MASK) compared
    KEY < VALUE | KEY >= VALUE          numeric, unsigned 64-bit
    KEY ~ TEXT                          text fact contains TEXT
    KEY exists | KEY absent             the fact was (not) reported

Keys are the fact names of the probe's report (see qemu_rig.Report). A fact
that is missing fails every test but "absent". The probe also fails when its
checksum does not hold, whatever the expectations say.

Command line::

    probe_image.py finish --in CORE --out PROBE [--elf ELF]
    probe_image.py make --probe PROBE --out FILE [--expect TEXT]...
                   [--pad-to BYTES] [--pad-source ELF]...
    probe_image.py check PROBE
"""

from __future__ import annotations

import argparse
import dataclasses
import glob
import itertools
import os
import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

PROBE_MAGIC = 0x42505654  # "TVPB"
LAYOUT_VERSION = 1
HEADER_FORMAT = "<12I"
HEADER_BYTES = struct.calcsize(HEADER_FORMAT)
CHECKSUM_FIRST_OFFSET = 12  # the magic word: branch and both sums are left out
EXPECT_CAPACITY = 48
EXPECT_FORMAT = "<IIQQ48s64s"
EXPECT_BYTES = struct.calcsize(EXPECT_FORMAT)
KEY_BYTES = 48
TEXT_BYTES = 64
ALL_ONES = (1 << 64) - 1

OPS = {
    "equal": 1, "not_equal": 2, "below": 3, "at_least": 4,
    "exists": 5, "absent": 6, "text_equal": 7, "text_has": 8,
}

# Armel libraries that the cross compiler brings: real A32 code and data to
# pad with (each file once, whatever its links are called). They hold about
# 5 MB, so a larger padding repeats them and packs tighter than a kernel; a
# Debian armel package with more code (fetched with `apt-get download`)
# gives a stream closer to a real kernel's: pass the .deb with --pad-source.
ARMEL_LIBRARIES = "/usr/arm-linux-gnueabi/lib/lib*.so*"


def is_arm_elf(path: str | Path) -> bool:
    """A 32-bit little-endian ELF file for ARM."""
    try:
        with open(path, "rb") as f:
            start = f.read(20)
    except OSError:
        return False
    return start[:6] == b"\x7fELF\x01\x01" and start[18:20] == b"\x28\x00"


DEFAULT_PAD_SOURCES = sorted({os.path.realpath(p) for p in glob.glob(ARMEL_LIBRARIES)
                              if is_arm_elf(p)})

assert HEADER_BYTES == 48 and EXPECT_BYTES == 136


class ProbeError(Exception):
    """A probe file or an expectation that cannot be used."""


@dataclasses.dataclass(frozen=True)
class Expectation:
    key: str
    op: str
    value: int = 0
    mask: int = ALL_ONES
    text: str = ""

    def pack(self) -> bytes:
        key = self.key.encode()
        text = self.text.encode()
        if not key or len(key) >= KEY_BYTES:
            raise ProbeError(f"fact name must be 1 to {KEY_BYTES - 1} bytes: {self.key!r}")
        if len(text) >= TEXT_BYTES:
            raise ProbeError(f"text must be below {TEXT_BYTES} bytes: {self.text!r}")
        if not 0 <= self.value <= ALL_ONES or not 0 <= self.mask <= ALL_ONES:
            raise ProbeError(f"value out of 64-bit range in {self}")
        return struct.pack(EXPECT_FORMAT, OPS[self.op], 0, self.value, self.mask, key, text)

    def __str__(self) -> str:
        return describe(self)


def describe(e: Expectation) -> str:
    if e.op in ("exists", "absent"):
        return f"{e.key} {e.op}"
    if e.op in ("text_equal", "text_has"):
        return f"{e.key} {'==' if e.op == 'text_equal' else '~'} {e.text}"
    symbol = {"equal": "==", "not_equal": "!=", "below": "<", "at_least": ">="}[e.op]
    mask = f" & {e.mask:#x}" if e.mask != ALL_ONES else ""
    return f"{e.key}{mask} {symbol} {e.value:#x}"


_NUMBER = re.compile(r"^(0[xX][0-9a-fA-F]+|\d+)$")
_KEY = r"(?P<key>[A-Za-z0-9_.,#@+-]+)"
_FORMS = [
    (re.compile(rf"^{_KEY}\s+(?P<word>exists|absent)$"), "word"),
    (re.compile(rf"^{_KEY}\s*&\s*(?P<mask>\S+)\s*(?P<sym>==|!=)\s*(?P<value>\S+)$"), "masked"),
    (re.compile(rf"^{_KEY}\s*(?P<sym>==|!=|<|>=)\s*(?P<value>.+)$"), "compare"),
    (re.compile(rf"^{_KEY}\s*~\s*(?P<value>.+)$"), "has"),
]


def _number(text: str, where: str) -> int:
    if not _NUMBER.match(text):
        raise ProbeError(f"not a number: {text!r} in {where!r}")
    return int(text, 0)


def parse_expectation(text: str) -> Expectation:
    """One expectation from the language above; ProbeError when malformed."""
    line = text.strip()
    for pattern, form in _FORMS:
        m = pattern.match(line)
        if not m:
            continue
        key = m["key"]
        if form == "word":
            return Expectation(key, m["word"])
        if form == "masked":
            op = "equal" if m["sym"] == "==" else "not_equal"
            return Expectation(key, op, _number(m["value"], line), _number(m["mask"], line))
        value = m["value"].strip()
        if form == "has":
            return Expectation(key, "text_has", text=value)
        sym = m["sym"]
        if _NUMBER.match(value):
            op = {"==": "equal", "!=": "not_equal", "<": "below", ">=": "at_least"}[sym]
            return Expectation(key, op, int(value, 0))
        if sym == "==":
            return Expectation(key, "text_equal", text=value)
        raise ProbeError(f"{sym} needs a number: {line!r}")
    raise ProbeError(f"not an expectation: {text!r}")


def parse_expectations(texts) -> list[Expectation]:
    return [t if isinstance(t, Expectation) else parse_expectation(t) for t in texts]


def check_sums(data: bytes | bytearray, rw_start: int, rw_end: int, covered: int) -> tuple[int, int]:
    """The probe's two sums over [12, rw_start) then [rw_end, covered): the
    sum of the words and the sum of the running sums."""
    total = 0
    fold = 0
    for first, last in ((CHECKSUM_FIRST_OFFSET, rw_start), (rw_end, covered)):
        words = memoryview(bytes(data[first:last])).cast("I")
        # Each running sum of this range starts from the total so far.
        fold += total * len(words) + sum(itertools.accumulate(words))
        total += sum(words)
    return total & 0xFFFFFFFF, fold & 0xFFFFFFFF


def region_sums(data: bytes) -> tuple[int, int]:
    """The probe's sums over a region it does not own (initrd.sum and
    initrd.fold): all its words, the last one padded with zero bytes."""
    padded = bytes(data) + bytes(-len(data) % 4)
    words = memoryview(padded).cast("I")
    return sum(words) & 0xFFFFFFFF, sum(itertools.accumulate(words)) & 0xFFFFFFFF


def elf_code_and_data(path: str | Path) -> bytes:
    """The contents of an ARM ELF file's code and read-only data sections."""
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ProbeError(f"{path}: not a 32-bit little-endian ELF file")
    machine, = struct.unpack_from("<H", data, 18)
    if machine != 40:
        raise ProbeError(f"{path}: not ARM code (e_machine {machine})")
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    out = bytearray()
    shf_alloc, shf_write = 0x2, 0x1
    for i in range(shnum):
        _name, kind, flags, _addr, offset, size = struct.unpack_from(
            "<IIIIII", data, shoff + i * shentsize)
        if kind == 1 and flags & shf_alloc and not flags & shf_write:  # PROGBITS, read-only
            out += data[offset:offset + size]
    if not out:
        raise ProbeError(f"{path}: no code sections")
    return bytes(out)


def package_code_and_data(deb: str | Path) -> list[bytes]:
    """elf_code_and_data of every ARM ELF file inside a Debian package."""
    blobs = []
    with tempfile.TemporaryDirectory(prefix="probe-pad-") as root:
        unpacked = subprocess.run(["dpkg-deb", "-x", str(deb), root], capture_output=True)
        if unpacked.returncode != 0:
            raise ProbeError(f"{deb}: not a Debian package: {unpacked.stderr.decode().strip()}")
        for path in sorted(Path(root).rglob("*")):
            if not path.is_symlink() and path.is_file() and is_arm_elf(path):
                blobs.append(elf_code_and_data(path))
    if not blobs:
        raise ProbeError(f"{deb}: no ARM code inside")
    return blobs


def pad_source_blobs(paths) -> list[bytes]:
    """The code and data of each source: an ARM ELF file or a .deb of them."""
    blobs = []
    for path in paths:
        if str(path).endswith(".deb"):
            blobs += package_code_and_data(path)
        else:
            blobs.append(elf_code_and_data(path))
    return blobs


class ProbeImage:
    """A probe kernel file in memory: header fields, expectations, padding."""

    def __init__(self, data: bytes):
        if len(data) < HEADER_BYTES:
            raise ProbeError("file too short for a probe header")
        fields = struct.unpack_from(HEADER_FORMAT, data, 0)
        (_branch, _sum, _fold, magic, _covered, core_size, rw_start, rw_end,
         expect_offset, expect_capacity, _count, version) = fields
        if magic != PROBE_MAGIC or version != LAYOUT_VERSION:
            raise ProbeError("not a probe kernel (magic or layout version)")
        if core_size > len(data) or not (CHECKSUM_FIRST_OFFSET <= rw_start <= rw_end <= core_size):
            raise ProbeError("probe header does not fit the file")
        if expect_capacity != EXPECT_CAPACITY or \
                expect_offset + EXPECT_CAPACITY * EXPECT_BYTES > rw_start:
            raise ProbeError("expectation area does not fit the probe")
        self.core = bytearray(data[:core_size])
        self.core_size = core_size
        self.rw_start = rw_start
        self.rw_end = rw_end
        self.expect_offset = expect_offset
        self.padding = bytes(data[core_size:])

    @classmethod
    def load(cls, path: str | Path) -> "ProbeImage":
        return cls(Path(path).read_bytes())

    @property
    def expectations_count(self) -> int:
        return struct.unpack_from("<I", self.core, 40)[0]

    def set_expectations(self, expectations) -> None:
        records = parse_expectations(expectations)
        if len(records) > EXPECT_CAPACITY:
            raise ProbeError(f"at most {EXPECT_CAPACITY} expectations, not {len(records)}")
        area = bytearray(EXPECT_CAPACITY * EXPECT_BYTES)
        for i, record in enumerate(records):
            area[i * EXPECT_BYTES:(i + 1) * EXPECT_BYTES] = record.pack()
        self.core[self.expect_offset:self.expect_offset + len(area)] = area
        struct.pack_into("<I", self.core, 40, len(records))

    def pad_to(self, size: int, sources=None) -> None:
        """Make the file exactly `size` bytes with code and read-only data
        taken, in turn, from `sources`: ARM ELF files or Debian packages
        of them (by default the armel libraries on this machine; the
        probe's own code when none exist)."""
        if size < self.core_size or size % 4:
            raise ProbeError(f"padded size {size} must be a multiple of 4 "
                             f"and at least the probe's {self.core_size} bytes")
        paths = list(sources) if sources is not None else DEFAULT_PAD_SOURCES
        blobs = pad_source_blobs(paths)
        if not blobs:
            blobs = [bytes(self.core[:self.rw_start])]
        need = size - self.core_size
        out = bytearray()
        while len(out) < need:
            for blob in blobs:
                out += blob[:need - len(out)]
                if len(out) == need:
                    break
        self.padding = bytes(out)

    def finish(self) -> bytes:
        """The file with its covered size and both sums filled in."""
        data = bytearray(self.core + self.padding)
        if len(data) % 4:
            data += bytes(4 - len(data) % 4)  # the probe reads whole words
        struct.pack_into("<I", data, 16, len(data))
        total, fold = check_sums(data, self.rw_start, self.rw_end, len(data))
        struct.pack_into("<II", data, 4, total, fold)
        return bytes(data)

    def save(self, path: str | Path) -> Path:
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.finish())
        return path


def verify(data: bytes) -> bool:
    """True when a finished probe's stored sums match its bytes."""
    probe = ProbeImage(data)
    covered, = struct.unpack_from("<I", data, 16)
    if covered != len(data):
        return False
    stored = struct.unpack_from("<II", data, 4)
    return stored == check_sums(data, probe.rw_start, probe.rw_end, covered)


def build_probe(base: str | Path, out: str | Path, expectations=(), pad_to=None,
                pad_sources=None) -> Path:
    """Copy of the probe at `base` with these expectations (and padding) at `out`."""
    probe = ProbeImage.load(base)
    probe.set_expectations(expectations)
    if pad_to is not None:
        probe.pad_to(pad_to, pad_sources)
    return probe.save(out)


def check_position_independent(elf: Path) -> None:
    """The probe runs wherever it is loaded: its linked image must hold no
    filled GOT slot (a link-time address) beyond the three reserved words."""
    data = elf.read_bytes()
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    names_offset = struct.unpack_from("<IIIIII", data, shoff + shstrndx * shentsize)[4]
    for i in range(shnum):
        name, _kind, _flags, _addr, _offset, size = struct.unpack_from(
            "<IIIIII", data, shoff + i * shentsize)
        end = data.index(b"\0", names_offset + name)
        section = data[names_offset + name:end].decode()
        if section == ".got" and size > 12:
            raise ProbeError(f"{elf}: .got holds {size // 4 - 3} link-time addresses")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    fin = sub.add_parser("finish", help="fill in size and checksum of a freshly linked probe")
    fin.add_argument("--in", dest="input", required=True)
    fin.add_argument("--out", required=True)
    fin.add_argument("--elf", help="the linked probe, checked for link-time addresses")
    mk = sub.add_parser("make", help="a probe with expectations and padding")
    mk.add_argument("--probe", required=True)
    mk.add_argument("--out", required=True)
    mk.add_argument("--expect", action="append", default=[])
    mk.add_argument("--pad-to", type=lambda s: int(s.replace(",", "").replace("_", ""), 0))
    mk.add_argument("--pad-source", action="append",
                    help="ARM ELF file or .deb of them to pad with (repeatable)")
    chk = sub.add_parser("check", help="verify a probe's checksum")
    chk.add_argument("probe")
    args = parser.parse_args(argv)
    try:
        if args.command == "finish":
            if args.elf:
                check_position_independent(Path(args.elf))
            ProbeImage.load(args.input).save(args.out)
        elif args.command == "make":
            build_probe(args.probe, args.out, args.expect, args.pad_to, args.pad_source)
        else:
            ok = verify(Path(args.probe).read_bytes())
            print("checksum ok" if ok else "checksum bad")
            return 0 if ok else 1
    except (ProbeError, OSError) as error:
        print(f"probe_image: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
