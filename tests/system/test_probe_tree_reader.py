"""The probe's device-tree reader on damaged trees, built for the host under
the address and undefined-behaviour sanitizers: whatever the bytes inside a
tree say, it reads nothing outside the tree's stated size and ends its walk.
(The header's total size is the one bound the probe has, so it is kept.)"""
import random
import struct
import subprocess
from pathlib import Path

import pytest

import qemu_rig

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PROBE = HERE / "probe"
SOURCES = [PROBE / n for n in ("fdt_walk.cpp", "atags_walk.cpp", "report.cpp", "checksum.cpp")]

TREE = """/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/ {
	#address-cells = <2>;
	#size-cells = <1>;
	model = "tavik-test reader";
	memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0x8000000 1 0 0x1000>; };
	memory@80000000 { device_type = "memory"; reg = <0 0x80000000 0x100000>; };
	not-memory@0 { device_type = "cpu"; reg = <0 0 0x10>; };
	chosen {
		bootargs = "console=ttyAMA0 quiet";
		tavik,uefi-system-table = <0 0x4f000000>;
		tavik,uefi-mmap-size = <0x780>;
		odd = [01 02 03];
		empty;
		deeper { inner { value = <7>; }; };
	};
};
"""

EXPECTED_FACTS = {
    "fdt.header": "ok", "fdt.version": 17, "fdt.reservations": 1,
    "fdt.model": "tavik-test reader", "fdt.address-cells": 2, "fdt.size-cells": 1,
    "mem.count": 3,
    "mem0.base": 0x40000000, "mem0.size": 0x8000000,
    "mem1.base": 0x100000000, "mem1.size": 0x1000,
    "mem2.base": 0x80000000, "mem2.size": 0x100000,
    "chosen.bootargs": "console=ttyAMA0 quiet",
    "chosen.tavik,uefi-system-table": 0x4F000000,
    "chosen.tavik,uefi-mmap-size": 0x780,
    "chosen.odd.length": 3, "chosen.empty.length": 0,
}


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    out = tmp_path_factory.mktemp("reader") / "walk_harness"
    build = subprocess.run(
        ["g++", "-std=c++20", "-O1", "-g", "-fsanitize=address,undefined",
         "-fno-sanitize-recover=all", "-fno-short-enums", f"-I{PROBE}", f"-I{ROOT}", f"-I{ROOT / 'include'}",
         "-o", str(out), str(HERE / "probe_host" / "walk_harness.cpp"), *map(str, SOURCES)],
        capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    return out


def run_harness(harness, blobs, tmp_path):
    paths = []
    for i, blob in enumerate(blobs):
        path = tmp_path / f"blob{i:04}.dtb"
        path.write_bytes(blob)
        paths.append(str(path))
    r = subprocess.run([str(harness), "fdt", *paths], capture_output=True, text=True,
                       errors="replace",
                       timeout=120)
    assert r.returncode == 0, r.stderr[-4000:]
    reports = r.stdout.split("blob=")[1:]
    assert len(reports) == len(blobs)
    return [qemu_rig.parse_report("probe.start=1\n" + rep.split("\n", 1)[1])[0]
            for rep in reports]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    path = tmp_path_factory.mktemp("tree") / "tree.dtb"
    return qemu_rig.compile_dts(TREE, path).read_bytes()


def test_a_sound_tree_is_read_whole(harness, tree, tmp_path):
    facts, = run_harness(harness, [tree], tmp_path)
    for key, value in EXPECTED_FACTS.items():
        assert facts.get(key) == value, key
    assert "not-memory" not in str(facts) and "mem3.base" not in facts
    assert "chosen.value" not in facts  # /chosen's own properties only


def header(tree, field):
    return struct.unpack_from(">I", tree, field)[0]


def with_word(tree, offset, value):
    out = bytearray(tree)
    struct.pack_into(">I", out, offset, value)
    return bytes(out)


def prop_offset(tree, name):
    """Offset of the PROP token of the first property called `name`."""
    strings = header(tree, 12)
    name_offset = tree.index(name.encode() + b"\0", strings) - strings
    at = header(tree, 8)
    while True:
        if header(tree, at) == 3 and header(tree, at + 8) == name_offset:
            return at
        at += 4


DAMAGE = {
    "version 16": lambda t: with_word(t, 20, 16),
    "size below the header": lambda t: with_word(t, 4, 39),
    "struct past the end": lambda t: with_word(t, 8, len(t) - 8),
    "struct size past the end": lambda t: with_word(t, 36, len(t)),
    "strings size past the end": lambda t: with_word(t, 32, len(t)),
    "reservations past the end": lambda t: with_word(t, 16, len(t) - 8),
    "property longer than the struct": lambda t: with_word(t, prop_offset(t, "bootargs") + 4,
                                                           0xFFFFFFF0),
    "property name past the strings": lambda t: with_word(t, prop_offset(t, "model") + 8,
                                                          0x7FFFFFFF),
    "unknown token": lambda t: with_word(t, prop_offset(t, "model"), 0x11),
    "no end token": lambda t: t[:header(t, 8) + header(t, 36) - 4] + b"\0\0\0\x04" +
                              t[header(t, 8) + header(t, 36):],
}


def test_damaged_headers_and_blocks_stay_inside_the_tree(harness, tree, tmp_path):
    names = list(DAMAGE)
    reports = run_harness(harness, [DAMAGE[n](tree) for n in names], tmp_path)
    by_name = dict(zip(names, reports))
    for name in ("version 16", "size below the header", "struct past the end",
                 "struct size past the end", "strings size past the end",
                 "reservations past the end"):
        assert by_name[name]["fdt.header"] == "bad", name
    # Damage inside the structure ends the walk with what came before it.
    assert by_name["property longer than the struct"]["fdt.header"] == "ok"
    assert "chosen.bootargs" not in by_name["property longer than the struct"]
    assert "fdt.model" not in by_name["property name past the strings"]
    assert "mem.count" in by_name["unknown token"] and "mem0.base" not in by_name["unknown token"]
    assert by_name["no end token"]["mem.count"] == 3


def test_random_damage_never_reads_outside_the_tree(harness, tree, tmp_path):
    # Every byte but the total size (the bound itself) may be hit.
    rng = random.Random(20261226)
    blobs = []
    for _ in range(400):
        blob = bytearray(tree)
        for _ in range(rng.randint(1, 4)):
            at = rng.choice([i for i in range(len(blob)) if not 4 <= i < 8])
            blob[at] = rng.randrange(256)
        blobs.append(bytes(blob))
    reports = run_harness(harness, blobs, tmp_path)
    assert all(r.get("fdt.header") in ("ok", "bad") for r in reports)
