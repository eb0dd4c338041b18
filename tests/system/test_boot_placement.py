"""Where the boot entry puts the kernel and whether it moves itself first.

The probe reports the address it was entered at (self.base = RAM start +
0x8000) and checks its own bytes; QEMU's translation log (-d in_asm) shows
which code ran: the self-copy is proven by code executing at its computed
destination, its absence by the original after_relocation running and
nothing running where a copy would have gone.
"""
from pathlib import Path

import pytest

import boot_core_helpers as core
import probe_image
import qemu_rig

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BENCHMARK_KERNEL_BYTES = 21_578_468
VIRT_RAM = 0x40000000
PLACED_AT = 0x40100000   # image address for the placed boots: default start 0x40000000

ENTRY = ["entry.r0 == 0", "checksum == ok", "sctlr.m == 0", "sctlr.c == 0"]


def tree(body: str, cells: int = 1) -> str:
    return f"""/dts-v1/;
/ {{
	#address-cells = <{cells}>;
	#size-cells = <{cells}>;
	compatible = "tavik-test,placement";
{body}
	chosen {{ }};
}};
"""


def memory(start: int, size: int, extra: str = "", name: str | None = None) -> str:
    return (f'\t{name or "memory@%x" % start} {{ device_type = "memory"; '
            f'reg = <{start:#x} {size:#x}>; {extra} }};\n')


def image_around(kernel: Path, out: Path) -> Path:
    built = qemu_rig.build_image(kernel, out)
    assert built.returncode == 0, built.stderr
    return out


def elf_of(image: Path) -> Path:
    return Path(str(image) + ".elf")


# RAM start from the tree: (id, tree source, expected kernel address)
RAM_START_CASES = [
    ("tree-contains-default",
     tree(memory(0x40000000, 0x10000000)), 0x40008000),
    ("tree-excludes-default-lowest-rounded-up",
     tree(memory(0x44000000, 0x1000000) + memory(0x41100000, 0x1000000)), 0x41208000),
    ("tree-excludes-default-nested-node-lowest",
     tree(memory(0x46000000, 0x1000000) +
          "\tsoc { #address-cells = <1>; #size-cells = <1>;\n" +
          memory(0x44000000, 0x1000000) + "\t};\n"), 0x44008000),
    ("usable-memory-overrides-reg",
     tree(memory(0x40000000, 0x10000000, "tavik,usable-memory = <0x43000000 0x1000000>;")),
     0x43008000),
    ("two-cells-high-region-ignored",
     tree('\tmemory@100000000 { device_type = "memory"; reg = <1 0 0 0x10000000>; };\n'
          '\tmemory@42000000 { device_type = "memory"; reg = <0 0x42000000 0 0x1000000>; };\n',
          cells=2), 0x42008000),
    ("no-usable-region",
     tree(memory(0x44000000, 0)), 0x40008000),
]


@pytest.mark.parametrize("source, kernel_address", [c[1:] for c in RAM_START_CASES],
                         ids=[c[0] for c in RAM_START_CASES])
def test_ram_start_from_the_device_tree(source, kernel_address, make_probe, make_image, tmp_path):
    dtb = qemu_rig.compile_dts(source, tmp_path / "tree.dtb")
    image = make_image(make_probe([*ENTRY, f"self.base == {kernel_address:#x}",
                                   f"entry.r2 == {core.tree_address('virt'):#x}",
                                   "bootdata == fdt"]))
    report = core.boot_placed(image, "virt", PLACED_AT, tree=dtb, workdir=tmp_path / "run")
    assert report.passed, report.explain()


@pytest.mark.parametrize("r2, bootdata", [(0, "none"), (core.stub_address("virt"), "unknown")],
                         ids=["zero-pointer", "not-a-tree"])
def test_no_tree_keeps_the_default_start(r2, bootdata, make_probe, make_image, tmp_path):
    image = make_image(make_probe([*ENTRY, "self.base == 0x40008000", f"entry.r2 == {r2:#x}",
                                   f"bootdata == {bootdata}"]))
    report = core.boot_placed(image, "virt", PLACED_AT, r2=r2, workdir=tmp_path / "run")
    assert report.passed, report.explain()


def test_atags_keep_the_default_start(make_probe, make_image):
    image = make_image(make_probe([*ENTRY, "bootdata == atags", "self.base == 0x60008000"]))
    report = qemu_rig.boot(image, "vexpress-a9", timeout=30)
    assert report.passed, report.explain()


def assert_path(image, log, image_address, kernel_address, unpacked, deferred=False,
                machine="virt"):
    """The translation log shows the self-copy exactly when one is due.
    Returns the copy and the index of its first block in the log."""
    syms = core.symbols(elf_of(image))
    ran = core.translated(log)
    blocks = core.translated_blocks(log)
    at = {name: image_address + syms[name][0] for name in
          ("after_relocation", "overlap_check", "caches_enable")}
    copy = core.SelfCopy.expected(syms, image_address, kernel_address, unpacked)
    if copy is None:
        assert at["after_relocation"] in blocks, "after_relocation did not run in place"
        image_end = image_address + syms["boot_heap_end"][0]
        moved = [a for a in ran if image_end <= a < core.stub_address(machine)
                 and not kernel_address <= a < kernel_address + unpacked]
        assert not moved, f"code ran outside image and kernel: {hex(min(moved))}"
        return None, None
    assert copy.destination % 256 == 0
    assert copy.destination >= kernel_address + unpacked + 0x801
    restart = at["overlap_check"] + copy.displacement
    assert restart in blocks, "the copy did not start over"
    moved = blocks.index(restart)
    assert at["after_relocation"] + copy.displacement in blocks[moved:]
    assert at["after_relocation"] not in blocks, "after_relocation ran before the copy"
    # Caches go on before the overlap test, from the original place, unless
    # deferred to after the fix-up, which then runs in the copy. (A small
    # displacement puts the copy's addresses on code that ran before it, so
    # only what ran after the restart counts for the copy.)
    before = at["caches_enable"] in blocks[:moved]
    inside = at["caches_enable"] + copy.displacement in blocks[moved:]
    assert (before, inside) == ((False, True) if deferred else (True, False)), \
        f"caches switched on before the copy: {before}, in the copy: {inside}"
    return copy, moved


def test_overlapping_kernel_makes_one_copy(make_probe, make_image, tmp_path):
    probe = make_probe([*ENTRY, "self.base == 0x40008000"])
    image = make_image(probe)
    log = tmp_path / "in_asm.log"
    report = qemu_rig.boot(image, "virt", extra_args=core.translation_log_args(log), timeout=30)
    assert report.passed, report.explain()
    copy, _ = assert_path(image, log, VIRT_RAM + qemu_rig.QEMU_KERNEL_OFFSET, 0x40008000,
                          probe.stat().st_size)
    assert copy is not None, "the probe should overlap an image loaded at RAM + 0x10000"


def test_overlapping_kernel_in_hyp_mode_moves_the_retention_vectors(make_probe, make_image,
                                                                    tmp_path):
    probe = make_probe([*ENTRY, "mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0",
                        "self.base == 0x40008000"])
    image = make_image(probe)
    log = tmp_path / "in_asm.log"
    report = qemu_rig.boot(image, "virt-hyp", extra_args=core.translation_log_args(log),
                           timeout=30)
    assert report.passed, report.explain()
    load = VIRT_RAM + qemu_rig.QEMU_KERNEL_OFFSET
    copy, moved = assert_path(image, log, load, 0x40008000, probe.stat().st_size)
    syms = core.symbols(elf_of(image))
    blocks = core.translated_blocks(log)
    trap_slot = 0x14
    retention = load + syms["hyp_retention_vectors"][0] + trap_slot
    handoff = load + syms["handoff_vectors"][0] + trap_slot
    # The original retention vectors move HVBAR into the copy; the final
    # hypervisor calls then trap into the copy's retention vectors and the
    # copy's hand-off vectors.
    assert retention in blocks[:moved]
    assert retention + copy.displacement in blocks[moved:]
    assert handoff + copy.displacement in blocks[moved:]
    assert handoff not in blocks


@pytest.mark.parametrize("source, kernel_address", [
    (tree(memory(0x40000000, 0x10000000)), 0x40008000),       # kernel ends below the code
    (tree(memory(0x41100000, 0x1000000)), 0x41208000),        # kernel above heap and table
], ids=["kernel-ends-below-the-code", "kernel-above-the-reservation"])
def test_kernel_clear_of_the_image_makes_no_copy(source, kernel_address, make_probe, make_image,
                                                 tmp_path):
    probe = make_probe([*ENTRY, f"self.base == {kernel_address:#x}"])
    image = make_image(probe)
    dtb = qemu_rig.compile_dts(source, tmp_path / "tree.dtb")
    log = tmp_path / "in_asm.log"
    report = core.boot_placed(image, "virt", PLACED_AT, tree=dtb,
                              extra_args=core.translation_log_args(log), workdir=tmp_path / "run")
    assert report.passed, report.explain()
    assert assert_path(image, log, PLACED_AT, kernel_address, probe.stat().st_size)[0] is None


def test_image_at_address_zero_runs_without_fix_up(make_probe, make_image, tmp_path):
    # versatilepb has RAM at 0: the image runs at its link address, so the
    # displacement is 0 and the offset table is used as linked.
    probe = make_probe([*ENTRY, "self.base == 0x1008000", "bootdata == fdt"])
    image = make_image(probe)
    dtb = qemu_rig.compile_dts(tree(memory(0x1000000, 0x1000000)), tmp_path / "tree.dtb")
    log = tmp_path / "in_asm.log"
    report = core.boot_placed(image, "versatilepb", 0, tree=dtb,
                              extra_args=core.translation_log_args(log), workdir=tmp_path / "run")
    assert report.passed, report.explain()
    assert assert_path(image, log, 0, 0x1008000, probe.stat().st_size,
                       machine="versatilepb")[0] is None


# The benchmark-sized kernel: one image, three placements.
@pytest.fixture(scope="module")
def benchmark_image(probe_base, image_readiness, tmp_path_factory):
    where = tmp_path_factory.mktemp("benchmark-kernel")
    probe = probe_image.build_probe(probe_base, where / "probe.bin", [*ENTRY],
                                    pad_to=BENCHMARK_KERNEL_BYTES)
    return image_around(probe, where / "probe.img")


def test_benchmark_kernel_overlapping_makes_one_copy(benchmark_image, tmp_path):
    log = tmp_path / "in_asm.log"
    report = qemu_rig.boot(benchmark_image, "virt", extra_args=core.translation_log_args(log),
                           timeout=120)
    assert report.passed, report.explain()
    assert report["self.base"] == 0x40008000 and report["self.size"] == BENCHMARK_KERNEL_BYTES
    assert assert_path(benchmark_image, log, VIRT_RAM + qemu_rig.QEMU_KERNEL_OFFSET, 0x40008000,
                       BENCHMARK_KERNEL_BYTES)[0] is not None


def test_benchmark_kernel_below_the_image_makes_no_copy(benchmark_image, tmp_path):
    log = tmp_path / "in_asm.log"
    placed = 0x42000000  # above the kernel's end at 0x41593ae4
    report = core.boot_placed(benchmark_image, "virt", placed, r2=0,
                              extra_args=core.translation_log_args(log), timeout=120,
                              workdir=tmp_path / "run")
    assert report.passed, report.explain()
    assert report["self.base"] == 0x40008000
    assert assert_path(benchmark_image, log, placed, 0x40008000, BENCHMARK_KERNEL_BYTES)[0] is None


def test_benchmark_kernel_just_above_the_code_defers_the_caches(benchmark_image, tmp_path):
    # RAM from 0x40200000: the kernel goes to 0x40208000, inside the image
    # and below defer_limit, so the caches go on after the copy's fix-up.
    dtb = qemu_rig.compile_dts(tree(memory(0x40200000, 0x0fe00000)), tmp_path / "tree.dtb")
    log = tmp_path / "in_asm.log"
    load = PLACED_AT
    report = core.boot_placed(benchmark_image, "virt", load, tree=dtb,
                              extra_args=core.translation_log_args(log), timeout=120,
                              workdir=tmp_path / "run")
    assert report.passed, report.explain()
    assert report["self.base"] == 0x40208000
    assert assert_path(benchmark_image, log, load, 0x40208000, BENCHMARK_KERNEL_BYTES,
                       deferred=True)[0] is not None


# The edges of the overlap test: a kernel that ends exactly at
# after_relocation leaves the image in place; one byte more moves it.
@pytest.mark.parametrize("past, copies", [(0, False), (1, True)],
                         ids=["kernel-ends-at-after-relocation", "kernel-ends-one-byte-past"])
def test_kernel_end_at_the_copy_limit(past, copies, make_probe, make_image, tmp_path):
    kernel = 0x40208000  # RAM from 0x40200000: the image goes above QEMU's tree at 0x40000000
    probe = make_probe([*ENTRY, f"self.base == {kernel:#x}"])
    after = core.symbols(elf_of(make_image(probe)))["after_relocation"][0]
    size = probe.stat().st_size
    image_address = (kernel + size - after + 31) & ~31
    # Bytes behind the probe (outside what its checksum covers) set the
    # unpacked size to the byte.
    padded = tmp_path / "padded.bin"
    padded.write_bytes(probe.read_bytes() + bytes(image_address + after - kernel - size + past))
    image = image_around(padded, tmp_path / "padded.img")
    assert core.symbols(elf_of(image))["after_relocation"][0] == after
    unpacked = padded.stat().st_size
    assert kernel + unpacked == image_address + after + past
    dtb = qemu_rig.compile_dts(tree(memory(0x40200000, 0x0fe00000)), tmp_path / "tree.dtb")
    log = tmp_path / "in_asm.log"
    report = core.boot_placed(image, "virt", image_address, tree=dtb,
                              extra_args=core.translation_log_args(log), workdir=tmp_path / "run")
    assert report.passed, report.explain()
    copy, _ = assert_path(image, log, image_address, kernel, unpacked)
    assert (copy is not None) == copies


# The edges of the cache deferral: a kernel address at defer_limit switches
# the caches on before the overlap test; four bytes below, after the fix-up.
@pytest.mark.parametrize("below, deferred", [(0, False), (4, True)],
                         ids=["kernel-at-defer-limit", "kernel-four-bytes-below"])
def test_kernel_at_the_defer_limit(below, deferred, make_probe, make_image, tmp_path):
    kernel = 0x40408000  # RAM from 0x40400000: the image lies 1 MiB below, above QEMU's tree
    probe = make_probe([*ENTRY, f"self.base == {kernel:#x}"])
    image = make_image(probe)
    syms = core.symbols(elf_of(image))
    image_address = kernel + below - syms["defer_limit"][0]
    dtb = qemu_rig.compile_dts(tree(memory(0x40400000, 0x0fc00000)), tmp_path / "tree.dtb")
    log = tmp_path / "in_asm.log"
    report = core.boot_placed(image, "virt", image_address, tree=dtb,
                              extra_args=core.translation_log_args(log), workdir=tmp_path / "run")
    assert report.passed, report.explain()
    assert assert_path(image, log, image_address, kernel, probe.stat().st_size)[0] is None
    blocks = core.translated_blocks(log)
    enabled = blocks.index(image_address + syms["caches_enable"][0])
    fixed_up = blocks.index(image_address + syms["after_relocation"][0])
    assert (enabled > fixed_up) == deferred, f"caches on at block {enabled}, fix-up at {fixed_up}"
