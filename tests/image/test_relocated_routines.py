"""Routines of a built image that run before any fix-up, run under qemu-arm with
the image loaded far from its link address and the whole link-time range
inaccessible.

libfdt reaches its stack canary through a GOT slot that holds a link-time
address; bind_fdt_stack_guard, called first by select_ram_start, points that
slot at the canary where the image runs. Here any absolute address the code
follows faults, so a correct answer with the slot holding the run-time canary
address shows that the selection and libfdt are position independent before
any fix-up; the call runs on a stack of the boot stack's 4 KiB and must keep
r4-r11. The control calls a canary-checking libfdt routine without the
binding and must fault.

The image's memmove and memset, built with the image's flags, must agree with
the C library over small lengths, alignments and overlaps.

halt_with_message needs neither a stack nor a fix-up: called with the stack
pointer in the inaccessible range it must spin for good (the run ends by
timeout), while a routine that uses the stack faults at once."""
import os
import subprocess

import pytest

from conftest import ROOT

HARNESS = os.path.join(ROOT, "tools", "fdt", "run_relocated.c")
HALT_WAIT = 3  # seconds that the halt must keep spinning
PAGE = 0x1000


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", str(elf)], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    exe = tmp_path_factory.mktemp("harness") / "run_relocated"
    # Linked high, clear of the image's link-time range and of its load bases.
    subprocess.run(["arm-linux-gnueabi-gcc", "-O1", "-static", "-Wl,-Ttext-segment=0x70000000",
                    "-o", str(exe), HARNESS], check=True)
    return exe


@pytest.fixture(scope="module")
def layout(small_image):
    image, _ = small_image
    syms = symbols(str(image) + ".elf")
    data = image.read_bytes()
    guard = syms["__stack_chk_guard"]
    slots = [a for a in range(syms["got_start"], syms["got_end"], 4)
             if int.from_bytes(data[a:a + 4], "little") == guard]
    assert len(slots) == 1, "exactly one GOT slot must hold the canary's link-time address"
    span = (syms["boot_heap_end"] + PAGE - 1) & ~(PAGE - 1)
    return image, syms, slots[0], span


def tree(tmp_path, name, body):
    source = tmp_path / f"{name}.dts"
    source.write_text("/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n" + body + "};\n")
    blob = tmp_path / f"{name}.dtb"
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(blob), str(source)], check=True)
    return blob


def memory(start, size):
    return (f"\tmemory@{start:x} {{\n\t\tdevice_type = \"memory\";\n"
            f"\t\treg = <{start:#x} {size:#x}>;\n\t}};\n")


def run(harness, image, base, span, mode, entry, slot, blob, default_start, timeout=60):
    return subprocess.run(["qemu-arm", str(harness), str(image), f"{base:x}", f"{span:x}", mode,
                           f"{entry:x}", f"{slot:x}", str(blob), f"{default_start:x}"],
                          capture_output=True, text=True, timeout=timeout)


CASES = [
    # (name, memory nodes, default_start, expected)
    ("lowest start rounded up", memory(0x60100000, 0x1000000), 0x40000000, 0x60200000),
    ("first choice inside", memory(0x40000000, 0x10000000) + memory(0x20000000, 0x1000), 0x48000000, 0x48000000),
    ("two regions below", memory(0x30000000, 0x1000) + memory(0x20000000, 0x1000), 0x40000000, 0x20000000),
]


@pytest.mark.parametrize("base", [0x40010000, 0x5f7ff000])
@pytest.mark.parametrize("name,nodes,default_start,expected", CASES, ids=[c[0] for c in CASES])
def test_selection_runs_away_from_its_link_address(harness, layout, tmp_path, base, name, nodes,
                                                    default_start, expected):
    image, syms, slot, span = layout
    blob = tree(tmp_path, "t", nodes)
    r = run(harness, image, base, span, "select", syms["select_ram_start"], slot, blob, default_start)
    assert r.returncode == 0, r.stdout + r.stderr
    fields = dict(item.split("=") for item in r.stdout.split())
    assert fields["result"] == f"{expected:#010x}"
    assert fields["slot"] == f"{base + syms['__stack_chk_guard']:#010x}"
    assert fields["kept"] == "1", "r4-r11 must survive the call"
    # It ran on a stack of the boot stack's size with a guard page below;
    # what it used is printed for the record.
    print(f"select_ram_start used {fields['stack']} bytes of stack")


def test_libfdt_without_the_binding_faults(harness, layout, tmp_path):
    image, syms, slot, span = layout
    blob = tree(tmp_path, "t", memory(0x40000000, 0x1000))
    r = run(harness, image, 0x40010000, span, "unbound", syms["fdt_next_node"], slot, blob, 0)
    assert r.returncode != 0 and "root=" not in r.stdout, r.stdout + r.stderr


def test_halt_spins_without_stack_or_fixup(harness, layout, tmp_path):
    image, syms, slot, span = layout
    blob = tree(tmp_path, "t", "")
    with pytest.raises(subprocess.TimeoutExpired):
        r = run(harness, image, 0x40010000, span, "halt", syms["halt_with_message"], slot, blob, 0,
                timeout=HALT_WAIT)
        pytest.fail(f"halt_with_message ended with status {r.returncode}: {r.stdout}{r.stderr}")


def test_a_routine_that_uses_the_stack_faults_there(harness, layout, tmp_path):
    image, syms, slot, span = layout
    blob = tree(tmp_path, "t", "")
    r = run(harness, image, 0x40010000, span, "halt", syms["on_stack_guard_failure"], slot, blob, 0)
    assert r.returncode not in (0, 3), r.stdout + r.stderr


@pytest.mark.parametrize("routine", ["memmove", "memset"])
def test_image_string_routines_agree_with_the_c_library(harness, layout, tmp_path, routine):
    image, syms, slot, span = layout
    blob = tree(tmp_path, "t", "")
    r = run(harness, image, 0x40010000, span, routine, syms[routine], slot, blob, 0)
    assert (r.returncode, r.stdout.strip()) == (0, "same"), r.stdout + r.stderr
