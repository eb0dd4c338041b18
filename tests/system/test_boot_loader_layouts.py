"""Big kernels in small RAM through QEMU's loader, with -initrd and -append.

QEMU's loader puts the image at RAM + 0x10000, the initrd at a fixed share
of RAM (with 48 MiB at RAM + 24 MiB) and the tree right after it; a large
kernel's self-copy then reaches them. The copy must go above them, so that
the kernel still finds its tree (the probe checks its header and the command
line), the initrd that the tree or the ATAGs name (its bytes read back from
RAM while the probe holds, or summed by the probe from the ATAGs), and its
own bytes (the probe's checksum). The kernels are padded with real code, and
with incompressible bytes where the image must be as large as a real
kernel's (a 21 MiB kernel from a 5.3 MiB image).
"""
import random

import pytest

import boot_core_helpers as core
import probe_image
import qemu_rig

APPEND = "console=ttyAMA0 tavik.layout=1"
INITRD = random.Random(17).randbytes(1 << 20)
BENCHMARK_KERNEL_BYTES = 21_578_468


# (id, machine, kernel bytes, incompressible bytes): each copy, where the
# boot core put it before, covers the initrd and the tree.
LAYOUTS = [
    ("virt-48M-21MiB", core.with_memory("virt", 48), BENCHMARK_KERNEL_BYTES, 5_200_000),
    ("virt-64M-31MiB", core.with_memory("virt", 64), 31 << 20, 0),
    ("virt-96M-31MiB", core.with_memory("virt", 96), 31 << 20, 18 << 20),
    ("virt-64M-20MiB", core.with_memory("virt", 64), 20 << 20, 12 << 20),
]


@pytest.mark.parametrize("m, size, incompressible", [c[1:] for c in LAYOUTS],
                         ids=[c[0] for c in LAYOUTS])
def test_big_kernel_keeps_its_tree_and_initrd(m, size, incompressible, probe_base, make_image,
                                              tmp_path):
    initrd = tmp_path / "initrd.bin"
    initrd.write_bytes(INITRD)
    append = f"{APPEND} probe.hold"
    kernel = core.padded_kernel(probe_base, tmp_path / "kernel.bin", [
        "checksum == ok", "entry.r0 == 0", f"self.base == {m.ram_base + 0x8000:#x}",
        f"self.size == {size}", "bootdata == fdt", "fdt.header == ok",
        f"chosen.bootargs == {append}", f"mem0.size == {m.memory_mb << 20:#x}"],
        size, incompressible)
    image = make_image(kernel)
    # QEMU's loader puts the initrd at RAM + half the RAM (below 256 MiB);
    # the report confirms it. The monitor's file name is relative to QEMU's
    # folder: its expressions would read a "/" as a division.
    at = m.ram_base + (m.memory_mb << 19)
    run = tmp_path / "run"
    report = qemu_rig.boot(image, m, append=append, initrd=initrd, timeout=240, workdir=run,
                           monitor_commands=[f"pmemsave {at:#x} {len(INITRD)} initrd-at-entry.bin"])
    assert report.passed, report.explain()
    # QEMU writes the initrd under its own vendor prefix, the one the copy reads.
    start, = (v for k, v in report.facts.items() if k.startswith("chosen.") and k.endswith(",initrd-start"))
    end, = (v for k, v in report.facts.items() if k.startswith("chosen.") and k.endswith(",initrd-end"))
    assert (start, end - start) == (at, len(INITRD))
    assert (run / "initrd-at-entry.bin").read_bytes() == INITRD, "the initrd was overwritten before the kernel ran"


def test_big_kernel_keeps_its_atags_and_initrd(probe_base, make_image, tmp_path):
    m = core.with_memory("vexpress-a9", 48)
    initrd = tmp_path / "initrd.bin"
    initrd.write_bytes(INITRD)
    sums = probe_image.region_sums(INITRD)
    kernel = core.padded_kernel(probe_base, tmp_path / "kernel.bin", [
        "checksum == ok", f"self.size == {BENCHMARK_KERNEL_BYTES}", "bootdata == atags",
        f"atags.cmdline == {APPEND}", f"mem0.size == {48 << 20:#x}",
        f"initrd.size == {len(INITRD)}", f"initrd.sum == {sums[0]:#x}",
        f"initrd.fold == {sums[1]:#x}"], BENCHMARK_KERNEL_BYTES, 5_200_000)
    image = make_image(kernel)
    report = qemu_rig.boot(image, m, append=APPEND, initrd=initrd, timeout=240,
                           workdir=tmp_path / "run")
    assert report.passed, report.explain()
