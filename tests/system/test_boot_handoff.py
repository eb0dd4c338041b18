"""The hand-off to the kernel on every machine and loader the boot core
serves: r0 = 0, r1 and r2 exactly as the loader passed them, the mode and
masks, MMU and data cache off, the kernel's bytes intact.

"As the loader passed them" is measured, not assumed: the same probe is
booted raw by the same loader first, and the registers it saw there are what
the image must hand on.
"""
import dataclasses
from pathlib import Path

import pytest

import boot_core_helpers as core
import qemu_rig

VEXPRESS_A9_TREE = """/dts-v1/;
/ {
	model = "tavik-test vexpress-a9"; compatible = "arm,vexpress";
	#address-cells = <1>; #size-cells = <1>;
	memory@60000000 { device_type = "memory"; reg = <0x60000000 0x10000000>; };
	chosen { };
};
"""
VEXPRESS_A15_TREE = """/dts-v1/;
/ {
	model = "tavik-test vexpress-a15"; compatible = "arm,vexpress";
	#address-cells = <2>; #size-cells = <2>;
	memory@80000000 { device_type = "memory"; reg = <0 0x80000000 0 0x10000000>; };
	chosen { };
};
"""

ENTRY = ["entry.r0 == 0", "checksum == ok", "sctlr.m == 0", "sctlr.c == 0"]
SVC = ["mode == svc", "cpsr.i == 1", "cpsr.f == 1"]
HYP = ["mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0"]
# What the processor table's switch-on and switch-off leave in SCTLR, which
# tells the row that ran: I and RR set by every switch-on here; the write
# buffer cleared by the pre-ARMv7 switch-off; U set, A clear by the ARMv6 one.
V7_ROW = ["sctlr & 0x5000 == 0x5000"]
V5TEJ_ROW = ["sctlr & 0x5008 == 0x5000"]
V4_ROW = V5TEJ_ROW  # the same switch-on and switch-off
# The routines of the rows whose cores clean the data cache by reading.
V4_READ_CLEAN = ("enable_mmu_v4", "disable_mmu_v4", "clean_v4")
V6_ROW = ["sctlr & 0x40500a == 0x405000"]
# The protection-unit switch-on sets I but not RR; its switch-off clears the
# unit, the cache and the write buffer.
MPU_ROW = ["sctlr & 0x500d == 0x1000"]


@dataclasses.dataclass(frozen=True)
class Handoff:
    name: str
    machine: str
    mode: tuple
    row: tuple
    bootdata: str
    loader: str = "qemu"
    tree: str | None = None
    raw_loader: str = "qemu"  # how the probe is booted raw for the reference
    # The table's routines that must run (QEMU's translation log shows them)
    # and those that must not.
    routines: tuple = ()
    not_run: tuple = ()

    @property
    def kernel_address(self) -> int:
        return qemu_rig.MACHINES[self.machine].ram_base + 0x8000


HANDOFFS = [
    Handoff("virt-cortex-a15", "virt", SVC, V7_ROW, "fdt"),
    Handoff("virt-cortex-a7", "virt-a7", SVC, V7_ROW, "fdt"),
    Handoff("virt-hyp", "virt-hyp", HYP, V7_ROW, "fdt"),
    Handoff("vexpress-a9-atags", "vexpress-a9", SVC, V7_ROW, "atags"),
    Handoff("vexpress-a9-dtb", "vexpress-a9", SVC, V7_ROW, "fdt", tree=VEXPRESS_A9_TREE),
    Handoff("vexpress-a15-atags", "vexpress-a15", SVC, V7_ROW, "atags"),
    Handoff("vexpress-a15-dtb", "vexpress-a15", SVC, V7_ROW, "fdt", tree=VEXPRESS_A15_TREE),
    Handoff("versatilepb-arm926", "versatilepb", SVC, V5TEJ_ROW, "atags",
            routines=("enable_mmu_v4", "disable_mmu_v4", "clean_v5tej")),
    Handoff("realview-eb-arm1136", "realview-eb", SVC, V6_ROW, "atags",
            routines=("enable_mmu_v6", "disable_mmu_v4", "clean_v6")),
    # PXA270: ARMv5TE by its architecture field, the generic ARMv5TE row.
    Handoff("versatilepb-pxa270", "versatilepb-pxa270", SVC, V5TEJ_ROW, "atags",
            routines=("enable_mmu_v4", "disable_mmu_v4", "clean_v4")),
    # ARM946E-S: a protection unit, no MMU, no section table.
    Handoff("versatilepb-arm946", "versatilepb-arm946", SVC, MPU_ROW, "atags",
            routines=("enable_mpu_v4", "disable_mpu_v4", "clean_mpu_v4"),
            not_run=("build_section_table",)),
    Handoff("versatilepb-arm1026", "versatilepb-arm1026", SVC, V5TEJ_ROW, "atags",
            routines=("enable_mmu_v4", "disable_mmu_v4", "clean_v5tej")),
    # ARM1176: ARMv6, but identified by the CPUID scheme, so the ARMv7 row.
    Handoff("realview-eb-arm1176", "realview-eb-arm1176", SVC, V7_ROW, "atags",
            routines=("enable_v7", "disable_v7", "clean_v7")),
    # Cortex-R5: ARMv7 without a VMSA: caches on, MMU off, no section table.
    Handoff("versatilepb-cortex-r5", "versatilepb-cortex-r5", SVC, V7_ROW, "atags",
            routines=("enable_v7", "disable_v7", "clean_v7"), not_run=("build_section_table",)),
    # The ARMv4 floor: StrongARM SA-1110 (implementer 0x69, part 0xb11) and
    # ARM925T (ARMv4T by its architecture field), the clean by reading.
    *(Handoff(name, machine, SVC, V4_ROW, "atags", routines=V4_READ_CLEAN)
      for name, machine in (("collie-sa1110", "collie"), ("sx1-arm925t", "sx1"),
                            ("cheetah-arm925t", "cheetah"))),
    Handoff("uboot-bootz-svc", "virt", SVC, V7_ROW, "fdt", loader="uboot-bootz",
            raw_loader="uboot-bootm"),
    Handoff("uboot-bootz-hyp", "virt-hyp", HYP, V7_ROW, "fdt", loader="uboot-bootz",
            raw_loader="uboot-bootm"),
]


def boot(kernel, h: Handoff, loader, tmp_path, name, extra_args=()):
    dtb = None
    if h.tree is not None and loader == "qemu":
        dtb = qemu_rig.compile_dts(h.tree, tmp_path / "tree.dtb")
    return qemu_rig.boot(kernel, h.machine, loader=loader, dtb=dtb, timeout=40,
                         workdir=tmp_path / name, extra_args=extra_args)


def assert_routines_ran(h: Handoff, image, log, unpacked):
    """The table's routines ran from the image, or from its self-copy."""
    syms = core.symbols(Path(str(image) + ".elf"))
    ran = core.translated(log)
    load = qemu_rig.MACHINES[h.machine].kernel_address
    copy = core.SelfCopy.expected(syms, load, h.kernel_address, unpacked)
    shifts = (0, copy.displacement) if copy else (0,)

    def ran_at(name):
        return any(load + syms[name][0] + shift in ran for shift in shifts)

    assert [r for r in h.routines if not ran_at(r)] == []
    assert [r for r in h.not_run if ran_at(r)] == []


@pytest.mark.parametrize("h", HANDOFFS, ids=lambda h: h.name)
def test_kernel_gets_the_loaders_registers(h, make_probe, make_image, tmp_path):
    reference = boot(make_probe([], name="raw.bin"), h, h.raw_loader, tmp_path, "raw")
    assert reference.passed, reference.explain()
    r1, r2 = reference["entry.r1"], reference["entry.r2"]
    # U-Boot's bootm (the raw reference) and bootz place the tree they hand
    # over in the same spot.
    expect = [*ENTRY, *h.mode, *h.row, f"bootdata == {h.bootdata}", f"entry.r1 == {r1:#x}",
              f"entry.r2 == {r2:#x}", f"self.base == {h.kernel_address:#x}"]
    carried = make_probe(expect, name="carried.bin")
    image = make_image(carried)
    log = tmp_path / "in_asm.log"
    report = boot(image, h, h.loader, tmp_path, "image",
                  core.translation_log_args(log) if h.routines else ())
    assert report.passed, report.explain()
    assert report["midr"] == reference["midr"]
    if h.routines:
        assert_routines_ran(h, image, log, carried.stat().st_size)


@pytest.mark.parametrize("h", [h for h in HANDOFFS if h.name in
                               ("virt-cortex-a15", "virt-hyp", "realview-eb-arm1176")],
                         ids=lambda h: h.name)
def test_legacy_boot_makes_no_set_way_clean(h, make_probe, make_image, tmp_path):
    # Here the boot core switched the caches on itself: the only thing in
    # them that the kernel reads is the kernel, cleaned by line. The walk
    # over every level is for memory the firmware wrote through its caches.
    probe = make_probe([*ENTRY, *h.mode, *h.row])
    image = make_image(probe)
    log = tmp_path / "in_asm.log"
    report = boot(image, h, h.loader, tmp_path, "image", core.translation_log_args(log))
    assert report.passed, report.explain()
    watched = dataclasses.replace(h, routines=("disable_v7", "clean_v7"), not_run=("clean_all_v7",))
    assert_routines_ran(watched, image, log, probe.stat().st_size)
