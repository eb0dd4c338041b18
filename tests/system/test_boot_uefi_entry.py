"""uefi_boot_entry, entered as the UEFI stub enters it once the boot
services are gone: r0 = kernel address, r1 = device tree, r2 = its size,
with the MMU off as the processor resets, or with the MMU and caches on
over an identity map as firmware leaves them (SVC mode like EDK2, HYP mode
with the HYP MMU like U-Boot under virtualization=on).

The image unpacks from where it was loaded: no RAM-start choice, no overlap
test, no self-copy; the machine number becomes 0xffffffff; the caches go on
after the fix-up.
"""
import struct
import subprocess
from pathlib import Path

import pytest

import boot_core_helpers as core
import qemu_rig

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CROSS = "arm-none-eabi-"

PLACED_AT = 0x40100000
KERNEL = 0x41008000  # what the stub would have reserved, clear of the image
TREE = """/dts-v1/;
/ {
	#address-cells = <1>; #size-cells = <1>;
	memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
	chosen { };
};
"""
ENTRY = ["entry.r0 == 0", "entry.r1 == 0xffffffff", "checksum == ok", "sctlr.m == 0",
         "sctlr.c == 0", "bootdata == fdt", f"self.base == {KERNEL:#x}"]


@pytest.mark.parametrize("machine, mode", [
    ("virt", ["mode == svc"]),
    ("virt-hyp", ["mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0"]),
], ids=["svc-mmu-off", "hyp-mmu-off"])
def test_uefi_entry_unpacks_in_place_and_hands_over(machine, mode, make_probe, make_image,
                                                    tmp_path):
    report, syms, log = enter_uefi_boot_entry(machine, mode, make_probe, make_image, tmp_path)
    assert report.passed, report.explain()
    ran = core.translated(log)
    at = {name: PLACED_AT + syms[name][0] for name in
          ("boot_entry", "select_ram_start", "overlap_check", "after_relocation",
           "caches_enable", "prepare_hyp_mode", "handoff_vectors")}
    assert at["boot_entry"] not in ran and at["select_ram_start"] not in ran
    assert at["overlap_check"] not in ran, "the UEFI path makes no overlap test"
    # after_relocation is joined by a branch, so its block starts there.
    assert at["after_relocation"] in ran
    assert at["caches_enable"] in ran, "the caches were off, so they go on after the fix-up"
    if machine == "virt-hyp":
        assert at["prepare_hyp_mode"] in ran
        assert at["handoff_vectors"] + 0x14 in ran, "the kernel is entered from slot 5"


def enter_uefi_boot_entry(machine, mode, make_probe, make_image, tmp_path, **placement):
    """Boots a probe image entered at uefi_boot_entry as the stub enters it,
    with QEMU's translation log; returns (report, the image's symbols, log)."""
    tree = qemu_rig.compile_dts(TREE, tmp_path / "tree.dtb")
    tree_at = core.tree_address(machine)
    image = make_image(make_probe([*ENTRY, *mode, f"entry.r2 == {tree_at:#x}"]))
    syms = core.symbols(core_elf(image))
    log = tmp_path / "in_asm.log"
    report = core.boot_placed(image, machine, PLACED_AT, tree=tree, r0=KERNEL,
                              machine_number=tree_at, r2=tree.stat().st_size,
                              entry_offset=syms["uefi_boot_entry"][0],
                              extra_args=core.translation_log_args(log), workdir=tmp_path / "run",
                              **placement)
    return report, syms, log


def core_elf(image):
    return image.with_name(image.name + ".elf")


@pytest.fixture(scope="module")
def mmu_on_stub(tmp_path_factory):
    """stub_maker for boot_placed: the firmware-like stub of firmware_mmu/,
    with its hand-over words patched in."""
    out = tmp_path_factory.mktemp("mmu-on-stub")
    source = HERE / "firmware_mmu" / "mmu_on_stub.S"
    for command in ([CROSS + "gcc", "-c", f"-I{ROOT}", "-o", out / "stub.o", source],
                    [CROSS + "ld", "-Ttext=0", "-e", "mmu_on_stub", "-o", out / "stub.elf",
                     out / "stub.o"],
                    [CROSS + "objcopy", "-O", "binary", out / "stub.elf", out / "stub.bin"]):
        done = subprocess.run(command, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    code = (out / "stub.bin").read_bytes()
    handover = core.symbols(out / "stub.elf")["handover"][0]
    assert len(code) == handover + 16

    def make(r0, r1, r2, entry):
        return code[:handover] + struct.pack("<4I", r0, r1, r2, entry)
    return make


# Barrier encodings in the translation log: the CP15 operations (any
# source register) and the ARMv7 instructions.
CP15_DSB, CP15_ISB = 0xee070f9a, 0xee070f95
CP15_OP_MASK = 0xffff0fff
DSB_SY, ISB_SY = 0xf57ff04f, 0xf57ff06f


def executed_words(log, start, end):
    """The instruction words QEMU translated in [start, end)."""
    words = []
    for line in Path(log).read_text(errors="replace").splitlines():
        if not line.startswith("0x") or ":" not in line:
            continue
        address, _, rest = line.partition(":")
        fields = rest.split()
        if fields and start <= int(address, 16) < end:
            words.append(int(fields[0], 16))
    return words


@pytest.mark.parametrize("machine, mode", [
    ("virt", ["mode == svc", "cpsr & 0x1f == 0x13"]),
    ("virt-hyp", ["mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0"]),
], ids=["svc-firmware-mmu", "hyp-firmware-mmu"])
def test_uefi_entry_under_the_firmwares_mmu(machine, mode, make_probe, make_image, tmp_path,
                                            mmu_on_stub):
    report, syms, log = enter_uefi_boot_entry(machine, mode, make_probe, make_image, tmp_path,
                                              stub_maker=mmu_on_stub)
    assert report.passed, report.explain()
    ran = core.translated(log)
    at = {name: PLACED_AT + syms[name][0] for name in
          ("caches_enable", "build_section_table", "prepare_hyp_mode", "handoff_vectors",
           "after_relocation")}
    assert at["after_relocation"] in ran
    # The firmware's tables stay in use: no switch-on, no section table.
    assert at["caches_enable"] not in ran and at["build_section_table"] not in ran
    if machine == "virt-hyp":
        assert at["prepare_hyp_mode"] not in ran, "HYP mode is kept under the firmware's MMU"
        assert at["handoff_vectors"] + 0x08 in ran, "the kernel is entered from slot 2"
        assert at["handoff_vectors"] + 0x14 not in ran
    # In HYP mode the clean and switch-off routines use the barrier
    # instructions, which do not depend on HSCTLR.CP15BEN; in SVC mode
    # the CP15 operations, which the routines enable in SCTLR first.
    words = []
    for routine in ("clean_v7", "disable_v7"):
        start, size = syms[routine]
        words += executed_words(log, PLACED_AT + start, PLACED_AT + start + size)
    cp15 = [w for w in words if w & CP15_OP_MASK in (CP15_DSB, CP15_ISB)]
    native = [w for w in words if w in (DSB_SY, ISB_SY)]
    if machine == "virt-hyp":
        assert cp15 == [] and len(native) >= 4, [hex(w) for w in words]
    else:
        assert native == [] and len(cp15) >= 4, [hex(w) for w in words]


def test_uefi_entry_cleans_every_instruction_that_runs_with_the_caches_off(make_probe,
                                                                           make_image):
    # What runs once the caches are off lies in the stretch that
    # uefi_boot_entry cleans first: read the stretch's ends from the words
    # the routine loads, and check the routines the hand-off needs.
    image = make_image(make_probe([]))
    syms = core.symbols(core_elf(image))
    data = image.read_bytes()

    def target(word):
        at = syms[word][0]
        return (at + int.from_bytes(data[at:at + 4], "little", signed=True)) & 0xffffffff

    start, end = target("boot_code_start_offset"), target("boot_code_end_offset")
    for name in ("boot_entry", "after_relocation", "caches_disable", "disable_v7", "clean_v7",
                 "handoff_vectors", "jump_to_kernel", "hyp_mmu_off_and_jump",
                 "hvc_load_hvbar", "hyp_retention_vectors", "hvc_dispatch", "enable_v7",
                 "build_section_table", "uefi_boot_entry"):
        value, size = syms[name]
        assert start <= value and value + max(size, 4) <= end, name


# Control-register writes and the set/way clean in the translation log
# (any source register).
SCTLR_WRITE, HSCTLR_WRITE, DCCISW = 0xee010f10, 0xee810f10, 0xee070f5e


def blocks_in_order(log):
    """[(first address, [instruction words])] in the order QEMU met the
    blocks, which is the order their code first ran in."""
    blocks = []
    for line in Path(log).read_text(errors="replace").splitlines():
        if line.startswith("IN:"):
            blocks.append(None)
        elif line.startswith("0x") and ":" in line and blocks:
            address, _, rest = line.partition(":")
            fields = rest.split()
            if not fields:
                continue
            if blocks[-1] is None:
                blocks[-1] = (int(address, 16), [])
            blocks[-1][1].append((int(address, 16), int(fields[0], 16)))
    return [b for b in blocks if b is not None]


def first_block_with(blocks, word, start, end):
    """Index of the first block holding `word` (source register masked) in
    [start, end), or None."""
    for i, (_, words) in enumerate(blocks):
        if any(start <= at < end and w & CP15_OP_MASK == word for at, w in words):
            return i
    return None


@pytest.mark.parametrize("machine, mode, firmware_mmu", [
    ("virt", ["mode == svc"], False),
    ("virt-hyp", ["mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0"], False),
    ("virt", ["mode == svc", "cpsr & 0x1f == 0x13"], True),
    ("virt-hyp", ["mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0"], True),
], ids=["svc-mmu-off", "hyp-mmu-off", "svc-firmware-mmu", "hyp-firmware-mmu"])
def test_set_way_clean_runs_once_the_data_cache_is_off(
        machine, mode, firmware_mmu, make_probe, make_image, tmp_path, request):
    # Whoever had the data cache on, the firmware (its MMU left on) or the
    # boot core (caches off at entry, switched on after the fix-up), what
    # was written through it may be dirty: the firmware's and the stub's
    # tables, the boot core's zero data, stack and heap. So every level is
    # cleaned by set/way after the data cache went off (HSCTLR under the
    # firmware's HYP MMU, else SCTLR) and before the kernel's first
    # instruction.
    placement = {"stub_maker": request.getfixturevalue("mmu_on_stub")} if firmware_mmu else {}
    report, syms, log = enter_uefi_boot_entry(machine, mode, make_probe, make_image, tmp_path,
                                              **placement)
    assert report.passed, report.explain()
    blocks = blocks_in_order(log)

    def span(name):
        start, size = syms[name]
        return PLACED_AT + start, PLACED_AT + start + size

    walk = first_block_with(blocks, DCCISW, *span("clean_all_v7"))
    assert walk is not None, "the set/way clean did not run"
    if machine == "virt-hyp" and firmware_mmu:
        off = first_block_with(blocks, HSCTLR_WRITE, *span("hyp_mmu_off_and_jump"))
    else:
        off = first_block_with(blocks, SCTLR_WRITE, *span("disable_v7"))
    kernel = next(i for i, (start, _) in enumerate(blocks) if start == KERNEL)
    assert off is not None and off < walk < kernel, (off, walk, kernel)
