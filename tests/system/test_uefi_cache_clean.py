"""Under real firmware the data cache is on when the stub leaves the boot
services (EDK2 in SVC mode, U-Boot in HYP mode with virtualization=on):
the boot core cleans every cache level by set/way before the kernel's first
instruction, once the data cache is off. The walk is not the UEFI path's
alone: it runs on every boot where a data cache was on, the legacy path's
among them, where the boot core's own caches held its zero data, stack and
heap (test_boot_handoff.py and test_boot_uefi_entry.py show it there).
QEMU models no cache, so QEMU's translation log tells: the image is found
in it by its own code, wherever the firmware loaded it.
"""
from pathlib import Path

import pytest

import boot_core_helpers as core
import probe_image
import qemu_rig
from test_boot_uefi_entry import (DCCISW, HSCTLR_WRITE, SCTLR_WRITE, blocks_in_order,
                                  first_block_with)

APPEND = "console=ttyAMA0 tavik.probe=1"
MATCHED_WORDS = 8   # uefi_boot_entry's first words: enough to be unique


def image_base(blocks, elf: Path, image: Path) -> int:
    """Where the firmware loaded the image: the address at which the log
    shows uefi_boot_entry's first words, less its offset."""
    offset = core.symbols(elf)["uefi_boot_entry"][0]
    data = image.read_bytes()
    wanted = [int.from_bytes(data[offset + 4 * i:offset + 4 * i + 4], "little")
              for i in range(MATCHED_WORDS)]
    for start, words in blocks:
        if [w for _, w in words[:MATCHED_WORDS]] == wanted:
            return start - offset
    raise AssertionError("uefi_boot_entry does not show in the translation log")


@pytest.mark.parametrize("machine, loader, mode, off_write, off_routine", [
    ("virt", "edk2", "mode == svc", SCTLR_WRITE, "disable_v7"),
    ("virt-hyp", "uboot-bootefi", "mode == hyp", HSCTLR_WRITE, "hyp_mmu_off_and_jump"),
], ids=["edk2-svc", "uboot-hyp"])
def test_firmware_caches_are_cleaned_by_set_way_before_the_kernel(
        machine, loader, mode, off_write, off_routine, probe_base, build_uefi_image, tmp_path):
    probe = probe_image.build_probe(probe_base, tmp_path / "probe.bin",
                                    ("checksum == ok", "sctlr.c == 0", mode,
                                     "efi.cpu.exit_mmu == 1"), None)
    image = build_uefi_image(probe, tmp_path / "tavik.efi")
    log = tmp_path / "in_asm.log"
    report = qemu_rig.boot(image, machine, loader=loader, append=APPEND, timeout=120,
                           workdir=tmp_path / "run", extra_args=core.translation_log_args(log))
    assert report.passed, report.explain()
    blocks = blocks_in_order(log)
    base = image_base(blocks, Path(str(image) + ".elf"), image)
    syms = core.symbols(Path(str(image) + ".elf"))

    def span(name):
        start, size = syms[name]
        return base + start, base + start + size

    walk = first_block_with(blocks, DCCISW, *span("clean_all_v7"))
    off = first_block_with(blocks, off_write, *span(off_routine))
    kernel = next((i for i, (start, _) in enumerate(blocks) if start == report["self.base"]),
                  None)
    assert None not in (walk, off, kernel), (walk, off, kernel)
    assert off < walk < kernel, (off, walk, kernel)
