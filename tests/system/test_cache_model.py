"""The cache discipline of the boot, under the cache model (tools/cache_model,
driven by cache_model_rig): at the kernel's first instruction every line
of what the kernel is handed has reached memory, and no code ran from a
line that the instruction cache may hold stale.

First the model itself, on small made-up traces (what each operation does
to a line); then real boots: the legacy path on ARMv7 in SVC and HYP mode,
ARMv6 and ARMv5 cores, a multi-MiB kernel, and the UEFI path under EDK2
(SVC, firmware MMU on, with an initrd) and U-Boot (HYP); and the cores of
the ARMv4 floor, whose data cache is emptied by reading.
"""
from pathlib import Path

import pytest

import cache_model_rig as rig
import qemu_rig
from cache_model import CacheModel, Geometry, Handed, Image, Level

# QEMU's cortex-a15 (two levels, 64-byte lines) and arm926 (one level).
V7 = Geometry.from_registers(0x8444c004, 0x0a200023, {(0, False): 0x701fe00a,
                                                      (1, False): 0x711fe07a})
V5 = Geometry.from_registers(0x01dd20d2, 0, {})
TINY = Geometry([Level(line=32, sets=2, ways=2)], 1, 32, 32, False)   # for a clean by reading
ON = 0x1005                      # SCTLR M, C, I
CODE = 0x1000                    # where the made-up routines run
LINE = 0x40100000                # the line the cases store to
L2_SETS, L2_WAYS = V7.levels[1].sets, V7.levels[1].ways


def dump(pc, psr=0x600001d3, **regs):
    values = [regs.get(f"r{n}", 0) for n in range(15)] + [pc]
    rows = [" ".join(f"R{n:02d}={values[n]:08x}" for n in range(k, k + 4)) for k in (0, 4, 8, 12)]
    return rows + [f"PSR={psr:08x} -ZC- A svc32"]


def mcr(pc, word, **regs):
    """A CP15 instruction with its logged registers (the routine's own)."""
    return dump(pc, **regs) + [f"@C {pc:x} {word:08x}"]


def store(addr, pc=CODE):
    return [f"@W {addr:x} {pc:x}"]


def set_way_walk(level, sets, ways, line=64, op=0xee070f5e):    # DCCISW r0
    out = []
    for way in range(ways):
        for set_no in range(sets):
            value = (level << 1) | (set_no << (line.bit_length() - 1))
            if ways > 1:
                value |= way << (32 - (ways - 1).bit_length())
            out += mcr(CODE + 0x100, op, r0=value)
    return out


DCCIMVAC = 0xee070f3e            # mcr p15, 0, r0, c7, c14, 1
SCTLR_WRITE = 0xee010f10         # mcr p15, 0, r0, c1, c0, 0
ICIALLU = 0xee070f15             # mcr p15, 0, r0, c7, c5, 0
DCIALL = 0xee070f16              # mcr p15, 0, r0, c7, c6, 0
DCCIALL = 0xee070f1e             # mcr p15, 0, r0, c7, c14, 0
TEST_CLEAN = 0xee17ff7e          # mrc p15, 0, APSR_nzcv, c7, c14, 3
EQ = 0x0fffffff                  # the condition field: "eq"
Z_CLEAR = 0x200001d3

CACHE_CASES = [
    # (id, geometry, events after the start, a finding must contain or None)
    ("clean-by-address", V7, store(LINE) + mcr(CODE, DCCIMVAC, r0=LINE + 8), None),
    ("no-clean", V7, store(LINE), "still dirty in level 1"),
    ("cache-off-store", V7, mcr(CODE, SCTLR_WRITE, r0=0) + store(LINE), None),
    ("switch-off-keeps-dirt", V7, store(LINE) + mcr(CODE, SCTLR_WRITE, r0=0),
     "still dirty in level 1"),
    ("set-way-first-level-only", V7, store(LINE) + set_way_walk(0, 256, 2),
     "still dirty in level 2"),
    ("set-way-outer-level-first", V7,
     store(LINE) + set_way_walk(1, L2_SETS, L2_WAYS) + set_way_walk(0, 256, 2),
     "still dirty in level 2"),
    ("set-way-one-way-short", V7, store(LINE) + set_way_walk(0, 256, 1), "still dirty in level 1"),
    ("invalidate-discards", V5, store(LINE) + mcr(CODE, DCIALL), "discarded by an invalidate"),
    ("whole-clean", V5, store(LINE) + mcr(CODE, DCCIALL), None),
    ("test-and-clean", V5, store(LINE) + [f"@C {CODE:x} {TEST_CLEAN:08x}"], None),
    ("uncached-store-over-dirt", V7,
     store(LINE) + mcr(CODE, SCTLR_WRITE, r0=0) + store(LINE + 4) + mcr(CODE, DCCIMVAC, r0=LINE),
     "overwritten uncached"),
    ("clean-by-reading", TINY, store(LINE) + [f"@R {LINE + 64:x}", f"@R {LINE + 128:x}"]
     + mcr(CODE, DCIALL), None),
    ("reading-too-little", TINY, store(LINE) + [f"@R {LINE + 64:x}", f"@R {LINE + 32:x}"]
     + mcr(CODE, DCIALL), "discarded by an invalidate"),
    ("condition-fails", V7, store(LINE) + dump(CODE, psr=Z_CLEAR, r0=LINE)
     + [f"@C {CODE:x} {DCCIMVAC & EQ:08x}"], "still dirty"),
]


def replay(tmp_path, geometry, events, ranges, i_on=True):
    log = tmp_path / "trace.log"
    log.write_text("\n".join(["@S 0", *events, "@K 8000"]) + "\n")
    model = CacheModel(geometry, [Image(0, [(0, 0x2000, "routine")])],
                       sctlr=ON if i_on else ON & ~0x1000, section_table=None, firmware_mmu=True)
    model.replay(log)
    model.handed_check(ranges)
    return model


@pytest.mark.parametrize("geometry, events, wanted", [c[1:] for c in CACHE_CASES],
                         ids=[c[0] for c in CACHE_CASES])
def test_model_follows_each_data_cache_operation(geometry, events, wanted, tmp_path):
    model = replay(tmp_path, geometry, events, [Handed(LINE, LINE + 16, "the kernel's bytes")])
    if wanted is None:
        assert model.findings == []
    else:
        assert any(wanted in f and f"{LINE:#x}" in f for f in model.findings), model.findings


CODE_LINE = 0x40200000
CODE_CASES = [
    # (id, events, instruction cache on, a finding must contain or None)
    ("invalidated", store(CODE_LINE) + mcr(CODE, DCCIMVAC, r0=CODE_LINE) + mcr(CODE, ICIALLU)
     + [f"@X {CODE_LINE + 4:x}"], True, None),
    ("not-invalidated", store(CODE_LINE) + mcr(CODE, DCCIMVAC, r0=CODE_LINE)
     + [f"@X {CODE_LINE + 4:x}"], True, "stale instruction line"),
    ("instruction-cache-never-on", store(CODE_LINE) + mcr(CODE, DCCIMVAC, r0=CODE_LINE)
     + [f"@X {CODE_LINE + 4:x}"], False, None),
    ("still-dirty", store(CODE_LINE) + mcr(CODE, ICIALLU) + [f"@X {CODE_LINE:x}"], True,
     "still dirty in the data cache"),
]


@pytest.mark.parametrize("events, i_on, wanted", [c[1:] for c in CODE_CASES],
                         ids=[c[0] for c in CODE_CASES])
def test_model_follows_the_instruction_side(events, i_on, wanted, tmp_path):
    model = replay(tmp_path, V7, events, [], i_on=i_on)
    if wanted is None:
        assert model.findings == []
    else:
        assert any(wanted in f for f in model.findings), model.findings


@pytest.mark.parametrize("ctr", [0x6901b119, 0], ids=["midr", "zero"])
def test_a_core_without_a_cache_type_register_has_its_documented_geometry(ctr):
    # The SA-1110 answers a CTR read with MIDR; QEMU's answers 0.
    level = Geometry.from_registers(ctr, 0, {}, midr=0x6901b119).levels[0]
    assert (level.line, level.sets, level.ways) == (32, 8, 32)


def test_a_range_the_boot_core_is_given_needs_a_clean_by_address(tmp_path):
    walk = store(LINE) + set_way_walk(0, 256, 2) + set_way_walk(1, L2_SETS, L2_WAYS)
    given = replay(tmp_path, V7, walk, [Handed(LINE, LINE + 16, "the device tree", True)])
    assert any("reached memory only through" in f for f in given.findings), given.findings
    other = replay(tmp_path, V7, walk, [Handed(LINE, LINE + 16, "the UEFI memory map")])
    assert other.findings == []


# ---------------------------------------------------------------------------
# Real boots.

APPEND = "console=ttyAMA0 tavik.probe=1"
MULTI_MIB_KERNEL = 4 << 20
INITRD = bytes((i * 131 + (i >> 9)) & 0xFF for i in range(65_537))


def plain_tree(machine: qemu_rig.Machine, out: Path) -> Path:
    """A tree for the boards that QEMU's loader gives ATAGs: the probe
    holds only on a command line from the tree."""
    return qemu_rig.compile_dts(f"""/dts-v1/;
/ {{
	model = "tavik-test {machine.name}";
	#address-cells = <1>;
	#size-cells = <1>;
	memory@{machine.ram_base:x} {{ device_type = "memory";
		reg = <{machine.ram_base:#x} {machine.memory_mb << 20:#x}>; }};
	chosen {{ }};
}};
""", out)


@pytest.fixture(scope="session")
def trace_plugin(tmp_path_factory):
    return rig.build_plugin(tmp_path_factory.mktemp("cache-trace"))


BOOTS = [
    # (id, machine, loader, kernel padded to, initrd)
    ("v7-svc", "virt", "qemu", None, False),
    ("v7-hyp", "virt-hyp", "qemu", None, False),
    ("v6-arm1136", "realview-eb", "qemu", None, False),
    ("v5-arm926", "versatilepb", "qemu", None, False),
    ("v5-pxa270-clean-by-reading", "versatilepb-pxa270", "qemu", None, False),
    ("v4-sa1110", "collie", "qemu", None, False),
    ("v4t-arm925t", "sx1", "qemu", None, False),
    ("v7-multi-mib", "virt", "qemu", MULTI_MIB_KERNEL, False),
    ("edk2-svc", "virt", "edk2", None, True),
    ("uboot-hyp", "virt-hyp", "uboot-bootefi", None, False),
]


@pytest.mark.parametrize("machine, loader, pad_to, with_initrd", [b[1:] for b in BOOTS],
                         ids=[b[0] for b in BOOTS])
def test_boot_hands_over_clean_memory_and_runs_no_stale_code(
        machine, loader, pad_to, with_initrd, make_probe, make_image, trace_plugin, tmp_path):
    if machine not in qemu_rig.MACHINES:
        pytest.skip(f"no {machine} machine in the rig")
    m = qemu_rig.MACHINES[machine]
    uefi = loader in rig.UEFI_LOADERS
    image = make_image(make_probe(pad_to=pad_to), uefi=uefi)
    initrd = None
    if with_initrd:
        initrd = tmp_path / "initrd.bin"
        initrd.write_bytes(INITRD)
    dtb = None if m.machine.startswith("virt") else plain_tree(m, tmp_path / "tree.dtb")
    result = rig.traced_boot(image, m, trace_plugin, tmp_path / "traced", loader=loader,
                             append=APPEND if uefi else "", initrd=initrd, dtb=dtb)
    assert result.passed, result.explain()
    # The run meant something: the data cache was on and lines were dirtied
    # and cleaned, and code written during the boot ran under the check.
    assert result.model.dirtied > 0 and result.model.cleaned > 0, result.explain()
    assert result.model.kernel_code_checked, result.explain()
    assert uefi or result.model.code_runs_checked > 0, result.explain()   # the self-copy's
