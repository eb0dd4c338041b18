"""uefi_boot_entry, entered as the UEFI stub enters it once the boot
services are gone: r0 = kernel address, r1 = device tree, r2 = its size,
with the MMU off as the processor resets (the firmware's MMU-on cases come
with the stub's own tests).

The image unpacks from where it was loaded: no RAM-start choice, no overlap
test, no self-copy; the machine number becomes 0xffffffff; the caches go on
after the fix-up.
"""
import pytest

import boot_core_helpers as core
import qemu_rig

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
    tree = qemu_rig.compile_dts(TREE, tmp_path / "tree.dtb")
    tree_at = core.tree_address(machine)
    image = make_image(make_probe([*ENTRY, *mode, f"entry.r2 == {tree_at:#x}"]))
    syms = core.symbols(core_elf(image))
    log = tmp_path / "in_asm.log"
    report = core.boot_placed(image, machine, PLACED_AT, tree=tree, r0=KERNEL,
                              machine_number=tree_at, r2=tree.stat().st_size,
                              entry_offset=syms["uefi_boot_entry"][0],
                              extra_args=core.translation_log_args(log), workdir=tmp_path / "run")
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


def core_elf(image):
    return image.with_name(image.name + ".elf")
