"""Boot an image under QEMU with the cache trace and replay it through the
cache model (tools/cache_model): what the kernel is handed must be in
memory at its first instruction, and no code may run from a stale line.

    result = traced_boot(image, "virt", loader="qemu", plugin=..., workdir=...)
    assert result.passed, result.explain()

How a run goes:
1. The core's cache geometry, as QEMU answers CTR, CLIDR and CCSIDR, from
   tools/cache_model/cache_geometry.S (once per machine).
2. On the UEFI loaders, a plain run with the plugin's locate= finds where
   the firmware loaded the image (uefi_boot_entry's first words) and the
   probe's report where the kernel went. QEMU's loader places both itself.
3. The traced run: one instruction per block (-singlestep), the plugin's
   events and -d cpu register dumps restricted (-dfilter) to the boot
   core's CP15 operations that carry an operand or a condition, in every
   copy of the image. The probe holds after its report ("probe.hold"), and
   the monitor saves RAM: the boot core's section table and the UEFI
   memory map are read from it.
4. The replay, then the check of the handed ranges.
"""
from __future__ import annotations

import dataclasses
import functools
import struct
import subprocess
import sys
from pathlib import Path

from elftools.elf.elffile import ELFFile

import boot_core_helpers as core
import qemu_rig

ROOT = Path(__file__).resolve().parent.parent.parent
TOOLS = ROOT / "tools" / "cache_model"
sys.path.insert(0, str(TOOLS))

import cache_model  # noqa: E402

PLUGIN_SOURCE = TOOLS / "cache_trace_plugin.c"
GEOMETRY_SOURCE = TOOLS / "cache_geometry.S"
LOCATE_WORDS = 8          # uefi_boot_entry's first words: enough to be unique
TABLE_BYTES = 256         # what counts of a configuration table the stub installed
EFI_MEMORY_RUNTIME = 1 << 63
UEFI_LOADERS = ("edk2", "edk2-disk", "edk2-shell", "uboot-bootefi", "uboot-bootmgr")


def build_plugin(out_dir: Path) -> Path:
    out = out_dir / "cache_trace_plugin.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-fvisibility=hidden", "-o", str(out), str(PLUGIN_SOURCE)], check=True)
    return out


def _dump_args(log: Path, ranges) -> list:
    return ["-singlestep", "-d", "cpu,plugin", "-D", str(log),
            "-dfilter", ",".join(f"{a:#x}+4" for a in sorted(ranges)) or "0+4"]


@functools.lru_cache(maxsize=None)
def _geometry_program(out_dir: Path) -> tuple:
    obj, elf, binary = out_dir / "geometry.o", out_dir / "geometry.elf", out_dir / "geometry.bin"
    subprocess.run(["arm-none-eabi-gcc", "-c", "-o", str(obj), str(GEOMETRY_SOURCE)], check=True)
    subprocess.run(["arm-none-eabi-ld", "-Ttext=0", "-o", str(elf), str(obj)], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", str(elf), str(binary)], check=True)
    return binary, core.symbols(elf)["geometry_read"][0]


def geometry(machine: qemu_rig.Machine, out_dir: Path) -> cache_model.Geometry:
    """The cache geometry of `machine`'s core, as QEMU reports it."""
    out_dir.mkdir(parents=True, exist_ok=True)
    binary, offset = _geometry_program(out_dir)
    log = out_dir / f"geometry-{machine.name}.log"
    args = [*qemu_rig.machine_args(machine), *qemu_rig.COMMON_ARGS,
            *_dump_args(log, [machine.kernel_address + offset]), "-kernel", str(binary)]
    qemu_rig.run_qemu(args, timeout=20)
    dumps = [e for e in cache_model.parse_log(log) if e[0] == "dump"]
    assert dumps, f"the geometry program did not reach geometry_read on {machine.name}"
    r = dumps[-1][1]
    return cache_model.Geometry.from_registers(
        r[1], r[2], {(0, False): r[4], (1, False): r[6], (2, False): r[7]}, midr=r[0])


def image_functions(elf: Path) -> list:
    with open(elf, "rb") as f:
        table = ELFFile(f).get_section_by_name(".symtab")
        found = sorted((s["st_value"], s["st_value"] + s["st_size"], s.name)
                       for s in table.iter_symbols()
                       if s["st_info"]["type"] == "STT_FUNC" and s["st_size"] > 0)
    return found


def pe_entry(image: bytes) -> int:
    pe = int.from_bytes(image[0x3c:0x40], "little")
    return int.from_bytes(image[pe + 24 + 16:pe + 24 + 20], "little")


@dataclasses.dataclass
class TracedBoot:
    report: qemu_rig.Report
    model: cache_model.CacheModel | None
    findings: list
    log: Path

    @property
    def passed(self) -> bool:
        return self.report.passed and self.model is not None and not self.findings

    def __repr__(self) -> str:   # short in an assertion's message; explain() has the rest
        return f"TracedBoot({self.report.result}, {len(self.findings)} findings)"

    def explain(self) -> str:
        lines = [f"probe: {self.report.result}, status {self.report.status}"]
        lines += self.findings[:40]
        if self.model is not None:
            lines += [f"note: {n}" for n in sorted(set(self.model.notes))[:10]]
        if not self.report.passed:
            lines.append(self.report.explain())
        return "\n".join(lines)


def traced_boot(image: Path, machine, plugin: Path, workdir: Path, loader: str = "qemu",
                append: str = "", initrd=None, dtb=None, timeout: float = 240) -> TracedBoot:
    m = machine if isinstance(machine, qemu_rig.Machine) else qemu_rig.MACHINES[machine]
    workdir.mkdir(parents=True, exist_ok=True)
    elf = Path(str(image) + ".elf")
    syms = core.symbols(elf)
    functions = image_functions(elf)
    data = Path(image).read_bytes()
    kernel_size = int.from_bytes(data[syms["unpacked_size_word"][0]:][:4], "little")
    uefi = loader in UEFI_LOADERS
    if uefi:
        entry = syms["uefi_boot_entry"][0]
        words = ":".join(f"{w:x}" for w in struct.unpack_from(f"<{LOCATE_WORDS}I", data, entry))
        first = qemu_rig.boot(image, m, loader=loader, append=append, initrd=initrd,
                              timeout=timeout, workdir=workdir / "locate",
                              extra_args=["-d", "plugin", "-D", str(workdir / "locate.log"),
                                          "-plugin", f"{plugin},locate={words}"])
        assert first.passed, first.explain()
        found = {e[1][0] for e in cache_model.parse_log(workdir / "locate.log") if e[0] == "L"}
        assert len(found) == 1, f"uefi_boot_entry found at {sorted(found)}"
        bases = [found.pop() - entry]
        start, kernel = bases[0] + pe_entry(data), first["self.base"]
    else:
        bases = [m.kernel_address]
        kernel = m.ram_base + core.KERNEL_OFFSET
        copy = core.SelfCopy.expected(syms, bases[0], kernel, kernel_size)
        if copy is not None:
            bases.append(bases[0] + copy.displacement)
        start = bases[0]
    images = [cache_model.Image(base, functions, "" if i == 0 else " (self-copy)")
              for i, base in enumerate(bases)]
    offsets = cache_model.operand_ops(data, syms["text_start"][0], syms["boot_hyp_end"][0])
    log = workdir / "trace.log"
    ram = workdir / "ram.bin"
    # The clean by reading (clean_v4) is followed through its loads.
    reader, reader_size = syms["clean_v4"]
    loads = "".join(f",loads={b + reader:#x}-{b + reader + reader_size:#x}" for b in bases)
    extra = [*_dump_args(log, [b + o for b in bases for o in offsets]),
             "-plugin", f"{plugin},start={start:#x},stop={kernel:#x}{loads}"]
    hold_append = f"{append} probe.hold".strip()
    report = qemu_rig.boot(image, m, loader=loader, append=hold_append, initrd=initrd, dtb=dtb,
                           timeout=timeout, workdir=workdir / "run", extra_args=extra,
                           monitor_commands=[f"pmemsave {m.ram_base:#x} "
                                             f"{m.memory_mb << 20:#x} \"{ram}\""])
    if report.result != "pass" or not ram.exists():
        return TracedBoot(report, None, ["the traced boot did not pass"], log)
    try:
        return _replay(report, m, log, ram, images, kernel, kernel_size, uefi, workdir)
    finally:
        ram.unlink(missing_ok=True)


def _replay(report, m, log, ram, images, kernel, kernel_size, uefi, workdir) -> TracedBoot:
    memory = ram.read_bytes()

    def read(addr, size):
        offset = addr - m.ram_base
        assert 0 <= offset and offset + size <= len(memory), f"{addr:#x} is not RAM"
        return memory[offset:offset + size]

    def section_table(ttbr):
        return struct.unpack("<4096I", read(ttbr, 0x4000))

    geo = geometry(m, workdir.parent / "geometry")
    sctlr = hsctlr = 0
    if uefi:
        control = report["efi.cpu.entry_sctlr"]
        if report["efi.cpu.entry_mode"] == "hyp":
            hsctlr = control
        else:
            sctlr = control
    model = cache_model.CacheModel(geo, images, sctlr=sctlr, hsctlr=hsctlr,
                                   section_table=section_table, firmware_mmu=uefi)
    model.replay(log)
    if model.started is None or model.kernel_entry is None:
        missed = "start" if model.started is None else "reach the kernel"
        return TracedBoot(report, model, [*model.findings, f"the trace did not {missed}"], log)
    findings = []
    if report["self.base"] != kernel:
        findings.append(f"the kernel ran at {report['self.base']:#x}, not at {kernel:#x}")
    if uefi and report["efi.cpu.entry_sctlr"] != report["efi.cpu.exit_sctlr"]:
        findings.append("the firmware changed SCTLR between the stub's entry and its exit: "
                        "the model does not follow that")
    ranges = [cache_model.Handed(kernel, kernel + kernel_size, "the kernel's bytes", True)]
    if report.get("bootdata") == "fdt":
        tree = report["entry.r2"]
        ranges.append(cache_model.Handed(tree, tree + report["fdt.totalsize"], "the device tree",
                                         uefi))
    if "initrd.start" in report:
        start = report["initrd.start"]
        ranges.append(cache_model.Handed(start, start + report["initrd.size"], "the initrd"))
    if uefi:
        ranges += _uefi_ranges(report, read)
    model.handed_check(ranges)
    model.code_check(ranges[0])
    return TracedBoot(report, model, [*model.findings, *findings], log)


def _uefi_ranges(report, read) -> list:
    ranges = []
    start = report["chosen.tavik,uefi-mmap-start"]
    size = report["chosen.tavik,uefi-mmap-size"]
    desc = report["chosen.tavik,uefi-mmap-desc-size"]
    ranges.append(cache_model.Handed(start, start + size, "the UEFI memory map"))
    for offset in range(0, size - desc + 1, desc):
        kind, physical, _virtual, pages, attribute = struct.unpack_from(
            "<I4xQQQQ", read(start + offset, 40))
        if attribute & EFI_MEMORY_RUNTIME and kind in (5, 6):   # runtime code and data
            ranges.append(cache_model.Handed(physical, physical + (pages << 12),
                                             f"a runtime region (type {kind})"))
    for key, value in report.facts.items():
        if key.startswith("efi.table.") and isinstance(value, int):
            ranges.append(cache_model.Handed(value, value + TABLE_BYTES,
                                             f"the configuration table {key[10:]}"))
    return ranges
